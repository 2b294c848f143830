#include "deployment/normalized_replays.hpp"

#include <optional>

namespace orvanta::deployment {
namespace {

using utils::log_msg::Finished;
using utils::log_msg::LogMsg;
using utils::msg_store::LogItem;
using utils::msg_store::LogStream;

class RecordingSource final : public LogStream::Source {
public:
    RecordingSource(std::shared_ptr<NormalizedReplays> replays, utils::Uuid id, LogStream source)
        : replays_(std::move(replays)), id_(id), source_(std::move(source)) {}

    boost::asio::awaitable<std::optional<LogItem>> next() override {
        auto item = co_await source_.next();
        seen(item);
        co_return item;
    }

    LogStream::Ready try_next() override {
        auto ready = source_.try_next();
        if (ready) seen(*ready);
        return ready;
    }

private:
    void seen(const std::optional<LogItem>& item) {
        if (done_) return;
        if (!item) {
            done_ = true;
            if (!failed_ && !kept_.empty() && kept_.back().is<Finished>()) replays_->insert(id_, std::move(kept_));
            kept_.clear();
            return;
        }
        if (!item->ok()) {
            failed_ = true;
            kept_.clear();
            return;
        }
        if (!failed_) kept_.push_back(item->value());
    }

    std::shared_ptr<NormalizedReplays> replays_;
    utils::Uuid id_;
    LogStream source_;
    std::vector<LogMsg> kept_;
    bool failed_ = false;
    bool done_ = false;
};

}  // namespace

NormalizedReplays::Messages NormalizedReplays::find(const utils::Uuid& id) {
    const std::lock_guard lock(mutex_);
    auto it = index_.find(id);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->messages;
}

void NormalizedReplays::insert(const utils::Uuid& id, std::vector<LogMsg> messages) {
    std::size_t size = 0;
    for (const auto& m : messages) size += m.approx_bytes();
    if (size > max_bytes_) return;
    auto kept = std::make_shared<const std::vector<LogMsg>>(std::move(messages));
    const std::lock_guard lock(mutex_);
    if (auto it = index_.find(id); it != index_.end()) {
        bytes_ -= it->second->bytes;
        order_.erase(it->second);
        index_.erase(it);
    }
    while (!order_.empty() && bytes_ + size > max_bytes_) {
        bytes_ -= order_.back().bytes;
        index_.erase(order_.back().id);
        order_.pop_back();
    }
    order_.push_front(Kept{id, std::move(kept), size});
    index_.emplace(id, order_.begin());
    bytes_ += size;
}

std::size_t NormalizedReplays::bytes() const {
    const std::lock_guard lock(mutex_);
    return bytes_;
}

LogStream NormalizedReplays::replay(const Messages& messages) {
    std::vector<LogItem> items;
    items.reserve(messages->size());
    for (const auto& m : *messages) items.emplace_back(m);
    return LogStream::from_values(std::move(items));
}

LogStream NormalizedReplays::recording(std::shared_ptr<NormalizedReplays> replays, utils::Uuid id, LogStream source) {
    return LogStream(std::make_unique<RecordingSource>(std::move(replays), id, std::move(source)));
}

}  // namespace orvanta::deployment
