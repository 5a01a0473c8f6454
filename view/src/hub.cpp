/*
 * Keeps the latest message of each topic and hands every reader those it has not had yet, as
 * server-sent event text. publish() numbers a message from one shared counter and wakes the
 * waiting readers; next() compares that number with the one the reader last saw. A message
 * replaced before a reader asks is skipped, so a slow page gets the present state and no backlog.
 * join() and leave() count readers per window, and one mutex guards all this state.
 */
#include "hub.hpp"

namespace kestrix::view {

// Relies on the Stats values following one another in Topic; window must be 0 to 2.
Topic stats_topic(unsigned window) { return static_cast<Topic>(static_cast<unsigned>(Topic::Stats0) + window); }

const char* event_name(Topic topic) {
    switch (topic) {
    case Topic::Status: return "status";
    case Topic::Raw: return "raw";
    case Topic::Stats0:
    case Topic::Stats1:
    case Topic::Stats2: return "stats";
    }
    return "status";
}

void Hub::publish(Topic topic, std::string json) {
    {
        std::lock_guard lock(mutex_);
        Latest& l = latest_[static_cast<std::size_t>(topic)];
        l.seq = ++seq_;
        l.json = std::move(json);
    }
    changed_.notify_all();
}

Hub::Reader Hub::join(unsigned window) {
    std::lock_guard lock(mutex_);
    ++readers_per_window_[window];
    return Reader{window, {}};
}

// Call once for each join(), or the count of the window goes wrong.
void Hub::leave(const Reader& reader) {
    std::lock_guard lock(mutex_);
    --readers_per_window_[reader.window];
}

unsigned Hub::wanted_windows() const {
    std::lock_guard lock(mutex_);
    unsigned mask = 0;
    for (unsigned w = 0; w < readers_per_window_.size(); ++w)
        if (readers_per_window_[w] > 0) mask |= 1u << w;
    return mask;
}

std::string Hub::next(Reader& reader, std::chrono::milliseconds wait) {
    const Topic topics[] = {Topic::Status, Topic::Raw, stats_topic(reader.window)};
    std::string out;
    std::unique_lock lock(mutex_);
    // Runs under the lock, both as the wait condition and to build the text. It returns true as
    // soon as it has added something, which ends the wait, and marking messages as seen keeps them
    // from being added twice.
    auto collect = [&] {
        for (const Topic t : topics) {
            const auto i = static_cast<std::size_t>(t);
            if (latest_[i].seq <= reader.seen[i]) continue;
            reader.seen[i] = latest_[i].seq;
            out += "event: ";
            out += event_name(t);
            out += "\ndata: ";
            out += latest_[i].json;
            out += "\n\n";
        }
        return closed_ || !out.empty();
    };
    changed_.wait_for(lock, wait, collect);
    // Closing wins over messages collected in the same pass, so a closed hub returns an empty
    // text, just as a timeout does; closed() tells the two apart.
    if (closed_) out.clear();
    return out;
}

void Hub::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

bool Hub::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace kestrix::view
