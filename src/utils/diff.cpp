#include "utils/diff.hpp"

#include <unordered_map>

#include <fmt/format.h>

namespace orvanta::utils::diff {
namespace {

enum class Op : unsigned char { Equal, Delete, Insert };

// Pieces of `text` up to and including each line feed; a last piece without one.
std::vector<std::string_view> lines_keep_ends(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        out.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

// Lines without their line feed and without a carriage return before it.
std::vector<std::string_view> lines_no_ends(std::string_view text) {
    std::vector<std::string_view> out;
    for (auto l : lines_keep_ends(text)) {
        if (l.ends_with('\n')) l.remove_suffix(1);
        if (l.ends_with('\r')) l.remove_suffix(1);
        out.push_back(l);
    }
    return out;
}

bool is_body_line(std::string_view l) { return !l.empty() && (l[0] == ' ' || l[0] == '+' || l[0] == '-'); }

std::string hunk_header(std::size_t old_count, std::size_t new_count) {
    return fmt::format("@@ -1,{} +1,{} @@\n", old_count, new_count);
}

// Myers' linear-space difference over interned lines: the middle snake splits the
// problem, common prefixes and suffixes are taken off first.
class Myers {
public:
    Myers(const std::vector<int>& a, const std::vector<int>& b) : a_(a), b_(b) {
        const std::size_t dmax = (a.size() + b.size() + 1) / 2 + 1;
        offset_ = static_cast<std::ptrdiff_t>(dmax) + 1;
        vf_.assign(2 * dmax + 4, 0);
        vb_.assign(2 * dmax + 4, 0);
    }

    std::vector<std::pair<Op, std::size_t>> run() {
        conquer(0, a_.size(), 0, b_.size());
        return std::move(ops_);
    }

private:
    std::ptrdiff_t& vf(std::ptrdiff_t k) { return vf_[static_cast<std::size_t>(k + offset_)]; }
    std::ptrdiff_t& vb(std::ptrdiff_t k) { return vb_[static_cast<std::size_t>(k + offset_)]; }

    void emit(Op op, std::size_t n) {
        if (n == 0) return;
        if (!ops_.empty() && ops_.back().first == op) {
            ops_.back().second += n;
        } else {
            ops_.emplace_back(op, n);
        }
    }

    std::size_t prefix(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) const {
        std::size_t n = 0;
        while (alo + n < ahi && blo + n < bhi && a_[alo + n] == b_[blo + n]) ++n;
        return n;
    }

    std::size_t suffix(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) const {
        std::size_t n = 0;
        while (ahi - n > alo && bhi - n > blo && a_[ahi - n - 1] == b_[bhi - n - 1]) ++n;
        return n;
    }

    bool middle_snake(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi, std::size_t& xs,
                      std::size_t& ys) {
        const auto n = static_cast<std::ptrdiff_t>(ahi - alo);
        const auto m = static_cast<std::ptrdiff_t>(bhi - blo);
        const std::ptrdiff_t delta = n - m;
        const bool odd = (delta & 1) != 0;
        vf(1) = 0;
        vb(1) = 0;
        const std::ptrdiff_t dmax = (n + m + 1) / 2 + 1;
        for (std::ptrdiff_t d = 0; d < dmax; ++d) {
            for (std::ptrdiff_t k = d; k >= -d; k -= 2) {
                std::ptrdiff_t x = (k == -d || (k != d && vf(k - 1) < vf(k + 1))) ? vf(k + 1) : vf(k - 1) + 1;
                const std::ptrdiff_t y = x - k;
                const std::ptrdiff_t x0 = x, y0 = y;
                if (x < n && y < m) {
                    x += static_cast<std::ptrdiff_t>(prefix(alo + static_cast<std::size_t>(x), ahi,
                                                            blo + static_cast<std::size_t>(y), bhi));
                }
                vf(k) = x;
                if (odd && std::abs(k - delta) <= d - 1 && vf(k) + vb(-(k - delta)) >= n) {
                    xs = alo + static_cast<std::size_t>(x0);
                    ys = blo + static_cast<std::size_t>(y0);
                    return true;
                }
            }
            for (std::ptrdiff_t k = d; k >= -d; k -= 2) {
                std::ptrdiff_t x = (k == -d || (k != d && vb(k - 1) < vb(k + 1))) ? vb(k + 1) : vb(k - 1) + 1;
                std::ptrdiff_t y = x - k;
                if (x < n && y < m) {
                    const auto adv = static_cast<std::ptrdiff_t>(
                        suffix(alo, alo + static_cast<std::size_t>(n - x), blo, blo + static_cast<std::size_t>(m - y)));
                    x += adv;
                    y += adv;
                }
                vb(k) = x;
                if (!odd && std::abs(k - delta) <= d && vb(k) + vf(-(k - delta)) >= n) {
                    xs = alo + static_cast<std::size_t>(n - x);
                    ys = blo + static_cast<std::size_t>(m - y);
                    return true;
                }
            }
        }
        return false;
    }

    void conquer(std::size_t alo, std::size_t ahi, std::size_t blo, std::size_t bhi) {
        const std::size_t pre = prefix(alo, ahi, blo, bhi);
        emit(Op::Equal, pre);
        alo += pre;
        blo += pre;
        const std::size_t suf = suffix(alo, ahi, blo, bhi);
        ahi -= suf;
        bhi -= suf;
        if (alo == ahi && blo == bhi) {
        } else if (blo == bhi) {
            emit(Op::Delete, ahi - alo);
        } else if (alo == ahi) {
            emit(Op::Insert, bhi - blo);
        } else {
            std::size_t xs = 0, ys = 0;
            if (middle_snake(alo, ahi, blo, bhi, xs, ys)) {
                conquer(alo, xs, blo, ys);
                conquer(xs, ahi, ys, bhi);
            } else {
                emit(Op::Delete, ahi - alo);
                emit(Op::Insert, bhi - blo);
            }
        }
        emit(Op::Equal, suf);
    }

    const std::vector<int>& a_;
    const std::vector<int>& b_;
    std::ptrdiff_t offset_ = 0;
    std::vector<std::ptrdiff_t> vf_, vb_;
    std::vector<std::pair<Op, std::size_t>> ops_;
};

}  // namespace

std::string create_unified_diff_hunk(std::string_view old_text, std::string_view new_text) {
    std::string old_s(old_text), new_s(new_text);
    if (old_s.empty() || old_s.back() != '\n') old_s += '\n';
    if (new_s.empty() || new_s.back() != '\n') new_s += '\n';
    const auto old_lines = lines_keep_ends(old_s);
    const auto new_lines = lines_keep_ends(new_s);

    std::unordered_map<std::string_view, int> ids;
    auto intern = [&](const std::vector<std::string_view>& lines) {
        std::vector<int> out;
        out.reserve(lines.size());
        for (auto l : lines) out.push_back(ids.try_emplace(l, static_cast<int>(ids.size())).first->second);
        return out;
    };
    const std::vector<int> a = intern(old_lines);
    const std::vector<int> b = intern(new_lines);
    const auto ops = Myers(a, b).run();

    std::string out = hunk_header(old_lines.size(), new_lines.size());
    out.reserve(out.size() + old_s.size() + new_s.size() + old_lines.size() + new_lines.size());
    std::size_t ai = 0, bi = 0;
    std::size_t pending_del = 0, pending_ins = 0;
    auto flush_changes = [&] {
        for (std::size_t i = 0; i < pending_del; ++i) {
            out += '-';
            out += old_lines[ai++];
        }
        for (std::size_t i = 0; i < pending_ins; ++i) {
            out += '+';
            out += new_lines[bi++];
        }
        pending_del = pending_ins = 0;
    };
    for (const auto& [op, n] : ops) {
        if (op == Op::Delete) {
            pending_del += n;
        } else if (op == Op::Insert) {
            pending_ins += n;
        } else {
            flush_changes();
            for (std::size_t i = 0; i < n; ++i) {
                out += ' ';
                out += old_lines[ai++];
                ++bi;
            }
        }
    }
    flush_changes();
    return out;
}

std::string create_unified_diff(std::string_view path, std::string_view old_text, std::string_view new_text) {
    std::string out = fmt::format("--- a/{}\n+++ b/{}\n", path, path);
    out += create_unified_diff_hunk(old_text, new_text);
    return out;
}

std::string concatenate_diff_hunks(std::string_view path, const std::vector<std::string>& hunks) {
    std::string out = fmt::format("--- a/{}\n+++ b/{}\n", path, path);
    if (hunks.empty()) return out;
    bool first = true;
    for (const auto& hunk : hunks) {
        for (auto line : lines_no_ends(hunk)) {
            if (!line.starts_with("@@ ") && !is_body_line(line)) continue;
            if (!first) out += '\n';
            out += line;
            first = false;
        }
    }
    if (out.back() != '\n') out += '\n';
    return out;
}

std::vector<std::string> extract_unified_diff_hunks(std::string_view diff) {
    const auto lines = lines_keep_ends(diff);
    const bool has_headers = std::any_of(lines.begin(), lines.end(), [](auto l) { return l.starts_with("@@"); });
    std::vector<std::string> result;
    if (!has_headers) {
        std::string body;
        std::size_t old_count = 0, new_count = 0;
        for (auto l : lines) {
            if (!is_body_line(l)) continue;
            body += l;
            if (l[0] == '-' || l[0] == ' ') ++old_count;
            if (l[0] == '+' || l[0] == ' ') ++new_count;
        }
        if (body.empty()) return result;
        result.push_back(hunk_header(old_count, new_count) + body);
        return result;
    }

    std::vector<std::string> collected;
    std::optional<std::string> open;
    for (auto l : lines) {
        if (l.starts_with("@@")) {
            if (open) collected.push_back(std::move(*open));
            open = std::string(l);
        } else if (open) {
            if (is_body_line(l)) {
                *open += l;
            } else {
                collected.push_back(std::move(*open));
                open.reset();
            }
        }
    }
    if (open) collected.push_back(std::move(*open));

    for (auto& hunk : collected) {
        const auto hl = lines_keep_ends(hunk);
        if (hl.size() < 2) continue;
        std::string_view header = hl[0];
        auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
        while (!header.empty() && is_ws(header.front())) header.remove_prefix(1);
        while (!header.empty() && is_ws(header.back())) header.remove_suffix(1);
        if (header != "@@") {
            result.push_back(std::move(hunk));
            continue;
        }
        std::size_t old_count = 0, new_count = 0;
        std::string body;
        for (std::size_t i = 1; i < hl.size(); ++i) {
            const auto l = hl[i];
            if (l[0] == '-' || l[0] == ' ') ++old_count;
            if (l[0] == '+' || l[0] == ' ') ++new_count;
            body += l;
        }
        result.push_back(hunk_header(old_count, new_count) + body);
    }
    return result;
}

}  // namespace orvanta::utils::diff
