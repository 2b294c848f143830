#include "executors/logs/stderr_processor.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "executors/logs/patch.hpp"
#include "executors/logs/plain_text_processor.hpp"
#include "utils/log.hpp"

namespace orvanta::executors::logs {

namespace asio = boost::asio;

namespace {

bool is_final_byte(unsigned char c) { return c >= 0x40 && c <= 0x7E; }

// Skips an escape sequence starting at `i` (the ESC or the C1 introducer, already
// consumed into `kind`); returns the index after it.
std::size_t skip_sequence(std::string_view s, std::size_t i, char kind) {
    const std::size_t n = s.size();
    switch (kind) {
    case '[':  // CSI: parameters and intermediates, then one final byte
        while (i < n && !is_final_byte(static_cast<unsigned char>(s[i]))) ++i;
        return i < n ? i + 1 : n;
    case ']':  // OSC, and the string controls: end at BEL or ST (ESC \)
    case 'P':
    case 'X':
    case '^':
    case '_':
        while (i < n) {
            if (s[i] == '\a') return i + 1;
            if (s[i] == '\x1b' && i + 1 < n && s[i + 1] == '\\') return i + 2;
            ++i;
        }
        return n;
    default:
        return i;
    }
}

}  // namespace

std::string strip_terminal_escapes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '\x1b') {
            if (i + 1 >= n) break;
            const char kind = s[i + 1];
            if (kind == '[' || kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
                i = skip_sequence(s, i + 2, kind);
            } else {
                // Two-byte escapes, and character-set selections such as ESC ( B.
                i += 2;
                while (i < n && static_cast<unsigned char>(s[i]) >= 0x20 && static_cast<unsigned char>(s[i]) <= 0x2F)
                    ++i;
                if (i < n && (kind == '(' || kind == ')' || kind == '*' || kind == '+' || kind == '#' || kind == '%'))
                    ++i;
            }
            continue;
        }
        // C1 controls arrive as U+0080..U+009F, two bytes in UTF-8; 0x9B is CSI.
        if (c == 0xC2 && i + 1 < n) {
            const auto c1 = static_cast<unsigned char>(s[i + 1]);
            if (c1 >= 0x80 && c1 <= 0x9F) {
                i += 2;
                if (c1 == 0x9B) i = skip_sequence(s, i, '[');
                else if (c1 == 0x9D) i = skip_sequence(s, i, ']');
                continue;
            }
        }
        if ((c < 0x20 && c != '\n') || c == 0x7F) {
            ++i;
            continue;
        }
        out += static_cast<char>(c);
        ++i;
    }
    return out;
}

NormalizedEntry stderr_entry(std::string text) { return make_entry(ErrorMessage{}, strip_terminal_escapes(text)); }

NormalizedEntry notice_entry(const utils::log_msg::Notice& notice) {
    NormalizedEntryType type = ErrorMessage{};
    if (notice.kind == utils::log_msg::Notice::Kind::System) type = SystemMessage{};
    return NormalizedEntry{notice.timestamp, std::move(type), notice.text, std::nullopt};
}

void normalize_stderr_logs(const asio::any_io_executor& ex, std::shared_ptr<utils::msg_store::MsgStore> store,
                           utils::msg_store::TextStream texts, EntryIndexProvider provider, Pacing pacing) {
    asio::co_spawn(
        ex,
        [ex, store = std::move(store), stream = std::move(texts), provider = std::move(provider),
         pacing = std::move(pacing)]() mutable -> asio::awaitable<void> {
            PlainTextLogProcessor::Options opts;
            opts.entry_factory = stderr_entry;
            // A pause alone ends an entry: a burst of error output (a crash trace) stays
            // one entry, whose re-sends `EntryPace` keeps in proportion to its text.
            opts.flush_idle = kStderrIdleFlush;
            opts.index_provider = provider;
            opts.now = pacing.now;
            PlainTextLogProcessor processor(std::move(opts));
            PaceTimer timer(ex, provider, pacing, [&] {
                if (auto patch = processor.show_held(false)) store->push_patch(std::move(*patch));
                return processor.held_due();
            });
            while (auto item = co_await stream.next()) {
                if (!item->ok()) break;
                // Indices are taken and their patches pushed under one lock, so adds
                // reach the store in index order across all producers.
                auto lock = provider.lock_pushes();
                std::string text = std::move(*item).value();
                if (auto notice = utils::log_msg::read_notice(text)) {
                    if (auto patch = processor.conclude()) store->push_patch(std::move(*patch));
                    add_normalized_entry(store, provider, notice_entry(*notice));
                    continue;
                }
                for (auto& patch : processor.process(std::move(text))) store->push_patch(std::move(patch));
                timer.wake_at(processor.held_due());
            }
            auto lock = provider.lock_pushes();
            if (auto patch = processor.show_held(true)) store->push_patch(std::move(*patch));
        },
        [](std::exception_ptr e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                utils::logger("executors::logs::stderr_processor")
                    ->error("Error-output normalizer failed: {}", ex.what());
            }
        });
}

}  // namespace orvanta::executors::logs
