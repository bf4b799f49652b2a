/*
 * Runs a paged graph load into a table data source. `startLoadingWithRequest` resets the per-load
 * state and hands the first request to `run`, which stamps each connection with a new
 * `generation_` so that only the newest connection's answer reaches `requestCompleted`.
 * `requestCompleted` sorts each answer into a page, a cancellation or an error; pages and errors
 * go on to `addResultsAndUpdateView`. That method appends the rows, keeps the visible row in
 * place, vets the reply's "next" link and then either ends through `finishPaging` or continues
 * through `followNextLink`, as the mode allows. `connection_`, `nextLink_` and `followedLinks_`
 * are shared by all of these, and `followedLinks_` is emptied only when a new load starts.
 */
#include "social/views/PZGraphObjectPagingLoader.h"

#include "platform/core/Format.h"
#include "platform/core/Strings.h"
#include "platform/core/Url.h"
#include "platform/net/UrlRequest.h"
#include "platform/ui/tables/TableView.h"
#include "social/base/PZError.h"
#include "social/base/PZUtility.h"
#include "social/graph/PZGraphObject.h"
#include "social/requests/PZErrorUtility.h"
#include "social/requests/PZRequest.h"
#include "social/requests/PZRequestConnection.h"
#include "social/session/PZSession.h"

namespace fv {

std::shared_ptr<PZGraphObjectPagingLoader> PZGraphObjectPagingLoader::create(
    std::shared_ptr<PZGraphObjectTableDataSource> dataSource, PZGraphObjectPagingMode mode) {
  // The private key makes `create` the only way to build a loader, so it is always owned by a
  // `shared_ptr`; `setDataSource` runs afterwards because `weak_from_this` is still empty inside
  // the constructor.
  auto loader = std::make_shared<PZGraphObjectPagingLoader>(ConstructionKey{}, mode);
  loader->setDataSource(std::move(dataSource));
  return loader;
}

PZGraphObjectPagingLoader::PZGraphObjectPagingLoader(ConstructionKey, PZGraphObjectPagingMode mode) : mode_(mode) {}

PZGraphObjectPagingLoader::~PZGraphObjectPagingLoader() {
  // Each answer callback holds only a weak pointer, so an answer arriving after destruction finds
  // no loader to call.
  if (connection_) connection_->cancel();
}

void PZGraphObjectPagingLoader::setDataSource(std::shared_ptr<PZGraphObjectTableDataSource> dataSource) {
  dataSource_ = std::move(dataSource);
  if (!dataSource_) return;
  if (mode_ == PZGraphObjectPagingMode::AsNeeded) {
    // In `AsNeeded` mode the data source calls `graphObjectTableDataSourceNeedsData` when its
    // load-more row shows; the other modes clear the delegate so that row never starts a fetch.
    dataSource_->setDataNeededDelegate(weak_from_this());
  } else {
    dataSource_->setDataNeededDelegate({});
  }
}

void PZGraphObjectPagingLoader::setTableView(std::shared_ptr<platform::TableView> tableView) {
  tableView_ = std::move(tableView);
  // In `Immediate` mode, `addResultsAndUpdateView` keeps a next link without following it while no
  // table is attached; attaching a table follows it here.
  if (mode_ == PZGraphObjectPagingMode::Immediate && nextLink_ && tableView_) followNextLink();
}

void PZGraphObjectPagingLoader::startLoadingWithRequest(std::shared_ptr<PZRequest> request,
                                                        std::optional<std::string> cacheIdentity,
                                                        bool skipRoundtripIfCached) {
  if (dataSource_) dataSource_->prepareForNewRequest();
  if (connection_) connection_->cancel();
  isResultFromCache_ = false;
  nextLink_.reset();
  // Repeat detection covers one load only, so a new load may follow links an earlier load already
  // used.
  followedLinks_.clear();
  cacheIdentity_ = std::move(cacheIdentity);
  skipRoundtrip_ = skipRoundtripIfCached;
  auto connection = PZRequestConnection::create();
  // `run` takes a new generation, so any answer from the connection cancelled above is dropped.
  run(connection, request, false);
  if (auto d = delegate()) d->pagingLoaderWillLoadURL(*this, connection->urlRequest().url().absoluteString());
}

void PZGraphObjectPagingLoader::followNextLink() {
  // Both a pending link and a session are needed to build the follow-up request; without either
  // this does nothing.
  if (!nextLink_ || !session_) return;
  const std::string link = *nextLink_;
  const auto url = platform::Url::parse(link);
  if (!url) return;
  if (connection_) connection_->cancel();
  connection_.reset();
  if (auto d = delegate()) d->pagingLoaderWillLoadURL(*this, link);
  // The request has no graph path of its own; the link's URL request passed to `run` is what the
  // connection actually fetches.
  auto request = std::make_shared<PZRequest>(session_, std::nullopt);
  auto connection = PZRequestConnection::create();
  // The link is used up and recorded before the fetch starts. A second needs-data call while the
  // page loads therefore finds no link, and a reply naming this link again counts as repeated.
  nextLink_.reset();
  followedLinks_.insert(link);
  run(connection, request, true, platform::UrlRequest(*url));
}

void PZGraphObjectPagingLoader::run(std::shared_ptr<PZRequestConnection> connection,
                                    const std::shared_ptr<PZRequest>& request, bool dropConnectionFirst,
                                    std::optional<platform::UrlRequest> urlRequest) {
  // For example, a start gets generation 1 and a followed link gets 2; an answer from connection 1
  // that arrives later sees 1 != 2 and is ignored.
  const unsigned generation = ++generation_;
  std::weak_ptr<PZGraphObjectPagingLoader> weakSelf = weak_from_this();
  connection->addRequest(request, [weakSelf, generation, dropConnectionFirst](
                                      const std::shared_ptr<PZRequestConnection>& answered,
                                      const platform::Value& result, const std::optional<platform::Error>& error) {
    auto self = weakSelf.lock();
    // A connection that was replaced answers into nothing.
    if (!self || generation != self->generation_) return;
    if (answered && answered->isResultFromCache()) self->isResultFromCache_ = true;
    if (dropConnectionFirst) self->connection_.reset();
    self->requestCompleted(result, error);
  });
  // This replaces the URL the connection would otherwise build from `request`, and it must happen
  // before the start below.
  if (urlRequest) connection->setUrlRequest(std::move(*urlRequest));
  connection_ = connection;
  // Every page of a load, including followed links, uses the cache identity and skip flag given to
  // `startLoadingWithRequest`.
  connection->startWithCacheIdentity(cacheIdentity_, skipRoundtrip_);
}

void PZGraphObjectPagingLoader::cancel() {
  if (connection_) connection_->cancel();
}

void PZGraphObjectPagingLoader::reset() {
  cancel();
  connection_.reset();
  nextLink_.reset();
}

platform::Error PZGraphObjectPagingLoader::malformedPageError(const platform::Value& result,
                                                             const std::string& description) const {
  // Keeps the plain-dictionary form of the reply when there is one, and the raw reply when that
  // form is null.
  const platform::Value plain = PZGraphObject::plainDictionary(result);
  platform::Dictionary info{{kPZErrorParsedJSONResponseKey, plain.isNull() ? result : plain},
                            {platform::kLocalizedDescriptionKey, description}};
  if (session_) info.set(kPZErrorSessionKey, platform::Value(std::static_pointer_cast<platform::Object>(session_)));
  return platform::Error(kPZErrorDomain, kPZGraphObjectPagingMalformedPageCode, std::move(info));
}

void PZGraphObjectPagingLoader::requestCompleted(const platform::Value& result,
                                                 const std::optional<platform::Error>& error) {
  // Cleared before any delegate call, so delegates and later checks see no running connection.
  connection_.reset();
  auto self = shared_from_this();  // a delegate may drop the loader while it is told
  if (!error) {
    const platform::Value page = PZGraphObject::plainDictionary(result);
    // Any dictionary with a "data" array counts as a page, even an empty one;
    // `addResultsAndUpdateView` then ends paging.
    if (page.isDictionary() && page.asDictionary().get("data").isArray()) {
      addResultsAndUpdateView(page);
      return;
    }
  }
  // A cancellation is reported alone: no error, no finish, and no rows are added.
  if (error && error->domain() == kPZErrorDomain && error->code() == static_cast<long>(PZErrorCode::Cancelled)) {
    if (auto d = delegate()) d->pagingLoaderWasCancelled(*this);
    return;
  }
  // Either the connection's error or, for a reply without a "data" array such as
  // `{"data":{"id":"1"}}`, a malformed-page error (code 4). The call at the end then finds no
  // usable data and ends paging, so the delegate hears the error followed by finish.
  const platform::Error reported = error ? *error : malformedPageError(result, "The reply holds no \"data\" array");
  if (auto d = delegate()) d->pagingLoaderHandleError(*this, reported);
  addResultsAndUpdateView(PZGraphObject::plainDictionary(result));
}

void PZGraphObjectPagingLoader::updateView() {
  if (dataSource_) dataSource_->update();
  if (tableView_) tableView_->reloadData();
}

void PZGraphObjectPagingLoader::finishPaging() {
  nextLink_.reset();
  // Appending nullopt marks the end of the items, after which the data source no longer expects
  // more and its load-more row goes away.
  if (dataSource_) dataSource_->appendGraphObjects(std::nullopt);
  updateView();
  if (auto d = delegate()) d->pagingLoaderDidFinishLoading(*this);
}

std::optional<std::string> PZGraphObjectPagingLoader::refusalOfNextLink(const std::string& link) const {
  const auto url = platform::Url::parse(link);
  // The allowed host is the client's graph URL; hosts are compared case-insensitively, while the
  // scheme must be exactly "https".
  const auto graph = platform::Url::parse(PZUtility::buildPlazaUrlWithPre("https://graph."));
  if (!url || url->scheme() != "https") return "The next page's link is not an https link";
  if (!graph || platform::toLowerAscii(url->host()) != platform::toLowerAscii(graph->host())) {
    return "The next page's link leads away from the graph host";
  }
  return std::nullopt;
}

void PZGraphObjectPagingLoader::addResultsAndUpdateView(const platform::Value& result) {
  // A reply that is not a dictionary is treated as an empty page and ends paging below.
  const platform::Dictionary page = result.isDictionary() ? result.asDictionary() : platform::Dictionary{};
  const platform::Value data = page.get("data");
  if (!data.isArray() || data.asArray().empty()) {
    finishPaging();
    return;
  }

  const platform::Value paging = page.get("paging");
  const platform::Value next = paging.isDictionary() ? paging.asDictionary().get("next") : platform::Value();
  std::optional<std::string> refusal;
  bool repeated = false;
  // Cleared first, so a refused or repeated link leaves no pending link behind.
  nextLink_.reset();
  if (next.isString()) {
    refusal = refusalOfNextLink(next.asString());
    repeated = followedLinks_.count(next.asString()) > 0;
    if (!refusal && !repeated) nextLink_ = next.asString();
  }

  // Keep the row the person looks at where it is while rows come in above.
  auto table = tableView_;
  std::optional<platform::IndexPath> anchorPath;
  PZGraphObjectRef anchor;
  double anchorTop = 0;
  // Anchoring only applies when rows existed before this page; the first page has nothing to hold
  // in place.
  if (dataSource_ && dataSource_->hasGraphObjects() && table) {
    const auto visible = table->indexPathsForVisibleRows();
    if (!visible.empty()) {
      // Takes the second visible row when at least two are visible, otherwise the only one.
      anchorPath = visible.size() > 1 ? visible[1] : visible[0];
      anchor = dataSource_->itemAtIndexPath(*anchorPath);
      anchorTop = table->rectForRowAtIndexPath(*anchorPath).minY();
    }
  }
  if (dataSource_) dataSource_->appendGraphObjects(data.asArray());
  updateView();
  if (anchor && table && dataSource_) {
    if (auto moved = dataSource_->indexPathForItem(anchor)) {
      // For example, if the anchor's top was 400 and 1000 points of rows arrived above it, its top
      // is now 1400; the shift of 1000 is added to the offset so the row stays at the same place
      // on screen.
      const double shift = table->rectForRowAtIndexPath(*moved).minY() - anchorTop;
      const platform::Point offset = table->contentOffset();
      table->setContentOffset(platform::Point{offset.x, offset.y + shift});
    }
  }

  // Keeps the loader alive in case a delegate drops it during the calls below.
  auto self = shared_from_this();
  if (auto d = delegate()) d->pagingLoaderDidLoadData(*this, result);

  // A refused link is reported only after this page's rows and data have been delivered, giving
  // "data", "error 4", "finish".
  if (refusal) {
    if (auto d = delegate()) d->pagingLoaderHandleError(*this, malformedPageError(result, *refusal));
    finishPaging();
    return;
  }
  if (repeated || !nextLink_) {
    // No page can follow: the load-more row would otherwise wait for ever.
    finishPaging();
    return;
  }
  // `AsNeeded` waits for the load-more row, and `Immediate` without a table waits for
  // `setTableView`; in both cases `nextLink_` stays pending.
  if ((mode_ == PZGraphObjectPagingMode::Immediate && tableView_) ||
      mode_ == PZGraphObjectPagingMode::ImmediateViewless) {
    followNextLink();
  }
}

}  // namespace fv
