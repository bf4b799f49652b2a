#pragma once
// PZGraphObjectPagingLoader fills a graph-object data source from a graph
// request and the "paging"/"next" links of its replies, page after page,
// through the client's response cache: at once while a table is attached
// (mode Immediate), at once without one (ImmediateViewless, to warm the
// cache), or when the table shows its load-more row (AsNeeded).
//
// Main thread only; one connection at a time, a new start or page cancels
// the one running (whose answer is then ignored). Easy to get wrong: the
// next links of a reply carry the access token, so only https links on the
// social network's graph host are followed (anything else ends paging with
// an error), and a link already followed in this load ends paging instead
// of fetching the same pages for ever.

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/core/Error.h"
#include "platform/core/Value.h"
#include "platform/net/UrlRequest.h"
#include "social/views/PZGraphObjectTableDataSource.h"

namespace fv {

class PZGraphObjectPagingLoader;
class PZRequest;
class PZRequestConnection;
class PZSession;

enum class PZGraphObjectPagingMode : int {
  Immediate = 0,          // follow every next link at once while a table is attached
  ImmediateViewless = 1,  // follow every next link at once
  AsNeeded = 2,           // follow the next link when the load-more row shows
};

// The client's code (domain "com.plaza.sdk") for a page the loader cannot
// use: no "data" array, or a next link it will not follow. The reply is in
// the user info under "com.plaza.sdk:ParsedJSONResponseKey".
inline constexpr long kPZGraphObjectPagingMalformedPageCode = 4;

// Every message does nothing unless overridden.
class PZGraphObjectPagingLoaderDelegate {
 public:
  virtual ~PZGraphObjectPagingLoaderDelegate() = default;
  virtual void pagingLoaderWillLoadURL(PZGraphObjectPagingLoader&, const std::string& /*url*/) {}
  virtual void pagingLoaderDidLoadData(PZGraphObjectPagingLoader&, const platform::Value& /*page*/) {}
  virtual void pagingLoaderDidFinishLoading(PZGraphObjectPagingLoader&) {}
  virtual void pagingLoaderHandleError(PZGraphObjectPagingLoader&, const platform::Error&) {}
  virtual void pagingLoaderWasCancelled(PZGraphObjectPagingLoader&) {}
};

class PZGraphObjectPagingLoader : public PZGraphObjectDataSourceDataNeededDelegate,
                                  public std::enable_shared_from_this<PZGraphObjectPagingLoader> {
 public:
  static std::shared_ptr<PZGraphObjectPagingLoader> create(std::shared_ptr<PZGraphObjectTableDataSource> dataSource,
                                                           PZGraphObjectPagingMode mode);
  struct ConstructionKey {
   private:
    friend class PZGraphObjectPagingLoader;
    ConstructionKey() = default;
  };
  PZGraphObjectPagingLoader(ConstructionKey, PZGraphObjectPagingMode mode);
  ~PZGraphObjectPagingLoader() override;
  PZGraphObjectPagingLoader(const PZGraphObjectPagingLoader&) = delete;
  PZGraphObjectPagingLoader& operator=(const PZGraphObjectPagingLoader&) = delete;

  PZGraphObjectPagingMode pagingMode() const { return mode_; }
  const std::shared_ptr<PZGraphObjectTableDataSource>& dataSource() const { return dataSource_; }
  // In AsNeeded mode the loader asks to hear when the table needs data.
  void setDataSource(std::shared_ptr<PZGraphObjectTableDataSource> dataSource);
  const std::shared_ptr<platform::TableView>& tableView() const { return tableView_; }
  // In Immediate mode a pending next link is followed at once.
  void setTableView(std::shared_ptr<platform::TableView> tableView);
  const std::shared_ptr<PZSession>& session() const { return session_; }
  void setSession(std::shared_ptr<PZSession> session) { session_ = std::move(session); }
  std::shared_ptr<PZGraphObjectPagingLoaderDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(std::weak_ptr<PZGraphObjectPagingLoaderDelegate> d) { delegate_ = std::move(d); }

  // Whether any page of the current load came from the cache.
  bool isResultFromCache() const { return isResultFromCache_; }
  const std::optional<std::string>& nextLink() const { return nextLink_; }
  const std::shared_ptr<PZRequestConnection>& connection() const { return connection_; }
  const std::optional<std::string>& cacheIdentity() const { return cacheIdentity_; }
  bool skipRoundtripIfCached() const { return skipRoundtrip_; }

  // A new load: the data source forgets its items, the running connection
  // is cancelled.
  void startLoadingWithRequest(std::shared_ptr<PZRequest> request, std::optional<std::string> cacheIdentity,
                               bool skipRoundtripIfCached);
  // Fetches the page the last reply named, if any (and a session is set).
  void followNextLink();
  // The delegate hears pagingLoaderWasCancelled once the connection ends.
  void cancel();
  // Cancels and forgets the connection and the next link.
  void reset();

  // PZGraphObjectDataSourceDataNeededDelegate: the load-more row is shown.
  void graphObjectTableDataSourceNeedsData(PZGraphObjectTableDataSource&, const platform::IndexPath&) override {
    followNextLink();
  }

 private:
  // Starts `connection` as the current one; its answer counts only while it
  // still is.
  void run(std::shared_ptr<PZRequestConnection> connection, const std::shared_ptr<PZRequest>& request,
           bool dropConnectionFirst, std::optional<platform::UrlRequest> urlRequest = std::nullopt);
  void requestCompleted(const platform::Value& result, const std::optional<platform::Error>& error);
  void addResultsAndUpdateView(const platform::Value& result);
  // Ends paging as after a last page.
  void finishPaging();
  void updateView();
  platform::Error malformedPageError(const platform::Value& result, const std::string& description) const;
  // Why a next link must not be followed; nullopt when it may.
  std::optional<std::string> refusalOfNextLink(const std::string& link) const;

  PZGraphObjectPagingMode mode_;
  std::shared_ptr<PZGraphObjectTableDataSource> dataSource_;
  std::shared_ptr<platform::TableView> tableView_;
  std::shared_ptr<PZSession> session_;
  std::weak_ptr<PZGraphObjectPagingLoaderDelegate> delegate_;
  bool isResultFromCache_ = false;
  std::optional<std::string> nextLink_;
  std::set<std::string> followedLinks_;  // in this load
  std::shared_ptr<PZRequestConnection> connection_;
  unsigned generation_ = 0;  // of the current connection
  std::optional<std::string> cacheIdentity_;
  bool skipRoundtrip_ = false;
};

}  // namespace fv
