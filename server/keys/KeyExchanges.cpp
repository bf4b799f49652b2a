#include "server/keys/KeyExchanges.h"

#include <array>
#include <chrono>
#include <utility>


namespace fvserver {

namespace {

// The steps: 1 the sender's first message, 2 the receiver's answer, 3 the
// sender's last.
constexpr int kSteps = 3;

KeyExchanges::Reply state(std::string_view name) {
  return KeyExchanges::Reply{200, platform::Dictionary{{"state", std::string(name)}}};
}

KeyExchanges::Reply refusal(int status, std::string_view text) {
  return KeyExchanges::Reply{status, platform::Dictionary{{"error", std::string(text)}}};
}

}  // namespace

struct KeyExchanges::Exchange {
  // A side's request held until the step it waits for comes.
  struct Waiter {
    Waiter(ServerEnv& env, boost::asio::io_context& io) : timer(env, io) {}
    ServerTimer timer;
    int step = 0;  // the step it waits for
    Answer answer;
  };

  std::string key;
  int64_t expiresTime = 0;
  std::array<std::optional<std::string>, kSteps> messages;
  // The receiver that posted step 2: the only one from then on.
  std::string receiver;
  std::string receiverAddress;
  bool failed = false;
  std::array<std::shared_ptr<Waiter>, 2> waiting;  // by Role
};

class KeyExchanges::Impl {
 public:
  Impl(boost::asio::io_context& io, ServerEnv& env, double waitSeconds, Failed failed, Completed completed)
      : io_(io),
        env_(env),
        wait_(envSeconds(waitSeconds)),
        failed_(std::move(failed)),
        completed_(std::move(completed)) {}

  ~Impl() {
    for (auto& [id, exchange] : exchanges_) {
      for (auto& waiter : exchange.waiting) {
        if (waiter) waiter->timer.cancel();
      }
    }
  }

  void post(Post post, Answer answer) {
    auto found = exchanges_.find(post.storageId);
    if (found == exchanges_.end()) {
      if (exchanges_.size() >= kMostExchanges) return answer(refusal(503, "too many exchanges at once; try again"));
      found = exchanges_.emplace(post.storageId, Exchange{}).first;
      found->second.key = post.key;
      found->second.expiresTime = post.expiresTime;
    }
    Exchange& exchange = found->second;
    if (exchange.failed) return answer(state("failed"));
    const bool sender = post.role == Role::sender;
    // Once a receiver has answered, the exchange is between it and the
    // sender: nobody else reads its last message or ends it.
    if (!sender && !exchange.receiver.empty() && exchange.receiver != post.deviceId) {
      return answer(refusal(409, "another device is receiving this key"));
    }
    if (post.message && post.message->size() > kMostMessageBytes) {
      return answer(refusal(413, "the message is too long"));
    }
    // A receiver that has not answered yet may end it too (the first message
    // did not check): that costs it what an answer costs, and ends no more.
    if (post.failed) return fail(post.storageId, exchange, std::move(answer));
    if (sender ? (post.step != 1 && post.step != 3) : (post.step != 0 && post.step != 2)) {
      return answer(refusal(409, "that step is not this side's"));
    }
    if (post.message && post.step == 0) return answer(refusal(409, "that step is not this side's"));
    // Each step needs the one before it.
    if (post.step >= 2 && !exchange.messages[post.step - 2]) {
      return answer(refusal(409, "the exchange is not at that step"));
    }
    auto& slot = exchange.messages[post.step - 1 < 0 ? 0 : post.step - 1];
    if (post.message) {
      // Posted again (its reply was lost): the same message is taken, another never.
      if (slot && *slot != *post.message) return answer(refusal(409, "that step was posted already"));
      if (!slot) {
        slot = std::move(*post.message);
        if (!sender) {
          exchange.receiver = post.deviceId;
          exchange.receiverAddress = post.address;
        }
        deliver(exchange, post.step);
        if (post.step == kSteps && completed_) completed_(exchange.receiver, exchange.receiverAddress);
      }
    } else if (post.step > 0 && !slot) {
      return answer(refusal(409, "the exchange is not at that step"));
    }
    if (post.step == kSteps) return answer(state("sent"));
    wait(exchange, post.role, post.step + 1, std::move(answer));
  }

  void sweep(int64_t now) {
    for (auto it = exchanges_.begin(); it != exchanges_.end();) {
      if (it->second.expiresTime > now) {
        ++it;
        continue;
      }
      for (auto& waiter : it->second.waiting) {
        if (waiter) answerWaiter(waiter, refusal(404, "no such key"));
      }
      it = exchanges_.erase(it);
    }
  }

  size_t size() const { return exchanges_.size(); }

 private:
  static size_t side(Role role) { return role == Role::sender ? 0 : 1; }

  // Answers `waiter` once: its timer is stopped and the answer taken.
  static void answerWaiter(std::shared_ptr<Exchange::Waiter>& held, Reply reply) {
    auto waiter = std::exchange(held, nullptr);
    if (!waiter || !waiter->answer) return;
    waiter->timer.cancel();
    auto answer = std::move(waiter->answer);
    waiter->answer = nullptr;
    answer(std::move(reply));
  }

  static Reply message(const Exchange& exchange, int step) {
    return Reply{200, platform::Dictionary{{"state", "message"},
                                           {"step", int64_t{step}},
                                           {"message", *exchange.messages[step - 1]}}};
  }

  void wait(Exchange& exchange, Role role, int step, Answer answer) {
    if (exchange.messages[step - 1]) return answer(message(exchange, step));
    auto& held = exchange.waiting[side(role)];
    // One request waits a side: an earlier one (its client gave up and
    // asked again) is told to post again, and holds nothing.
    if (held) answerWaiter(held, state("waiting"));
    auto waiter = std::make_shared<Exchange::Waiter>(env_, io_);
    waiter->step = step;
    waiter->answer = std::move(answer);
    held = waiter;
    waiter->timer.expiresAfter(wait_);
    std::weak_ptr<Exchange::Waiter> weak = waiter;
    waiter->timer.asyncWait([&held, weak](const boost::system::error_code& error) {
      auto waiter = weak.lock();
      // Cancelled, or answered and replaced since: the exchange (and `held`)
      // may be gone, and is not touched.
      if (error || !waiter || !waiter->answer || held != waiter) return;
      answerWaiter(held, state("waiting"));
    });
  }

  // The message of `step` came: the other side, if it waits for it, is answered.
  void deliver(Exchange& exchange, int step) {
    for (auto& held : exchange.waiting) {
      if (held && held->step == step) answerWaiter(held, message(exchange, step));
    }
  }

  void fail(const std::string& storageId, Exchange& exchange, Answer answer) {
    exchange.failed = true;
    for (auto& waiter : exchange.waiting) answerWaiter(waiter, state("failed"));
    auto then = [answer = std::move(answer)] { answer(state("failed")); };
    if (!failed_) return then();
    failed_(exchange.key, storageId, std::move(then));
  }

  boost::asio::io_context& io_;
  ServerEnv& env_;
  const ServerEnv::Duration wait_;
  Failed failed_;
  Completed completed_;
  // By the key's storage id. std::map: an element stays where it is while
  // others come and go, so a timer may hold a reference to its waiting slot.
  std::map<std::string, Exchange> exchanges_;
};

KeyExchanges::KeyExchanges(boost::asio::io_context& io, ServerEnv& env, double waitSeconds, Failed failed,
                           Completed completed)
    : impl_(std::make_unique<Impl>(io, env, waitSeconds, std::move(failed), std::move(completed))) {}
KeyExchanges::~KeyExchanges() = default;
void KeyExchanges::post(Post post, Answer answer) { impl_->post(std::move(post), std::move(answer)); }
void KeyExchanges::sweep(int64_t now) { impl_->sweep(now); }
size_t KeyExchanges::size() const { return impl_->size(); }

}  // namespace fvserver
