/*
 * Keeps captured frames and markers as small rows in a bounded store, and decodes a row again from
 * its saved bytes whenever its column texts are wanted. Appending copies the bytes into the arena
 * and then trims the front, so sequence numbers only grow while old rows leave. Search and CSV
 * export both go through RowColumns, and so see the same texts; the filter reads just the stored
 * fields. The shown rows and the selection hold sequence numbers, not pointers, and aren't told of
 * changes by the store: the caller passes on appended and dropped rows before using positions
 * again.
 */
#include "list_rows.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>

#include "connection_text.h"
#include "kestrix.h"
#include "monitor_message.h"

namespace {

// Far more than any frame (an ASCII frame is at most 513 characters) or marker.
constexpr size_t kMaxRowBytes = 0xFFFF;

// Taking uint64_t matters for the one-byte fields: added to a string directly, a uint8_t would go
// in as a character and not as digits.
void AppendNumber(std::string& out, uint64_t value) { out += std::to_string(value); }

// What the columns before it don't say: exception, sub-function, values and notes.
std::string DataText(const DecodedFrame& f) {
    std::string out;
    auto part = [&out](std::string_view text) {
        if (!out.empty()) out += ", ";
        out += text;
    };
    if (!f.checkOk) part("check failed");
    if (f.broadcast) part("broadcast");
    // An exception ends the text here, so sub-function, values and the later notes don't appear
    // beside it; a failed check or a broadcast noted above stays in front.
    if (f.isException) {
        std::string text = "exception ";
        AppendNumber(text, f.exceptionCode);
        text += ' ';
        text += f.exceptionName.empty() ? std::string_view("(unknown code)") : f.exceptionName;
        part(text);
        return out;
    }
    if (f.hasSubFunction) {
        // Function 43 carries an MEI type where others carry a sub-function, and function 22 (mask
        // write) has an AND and an OR mask as its values, hence the separate wordings.
        std::string text = f.function == 43 ? "MEI type " : "sub-function ";
        AppendNumber(text, f.subFunction);
        part(text);
    }
    if (f.hasWriteRange) {
        std::string text = "write address ";
        AppendNumber(text, f.writeAddress);
        text += ", quantity ";
        AppendNumber(text, f.writeQuantity);
        part(text);
    }
    if (!f.values.empty()) {
        // The values in full: the column is cut at its edge, the copy has them all.
        std::string text = f.function == 22 ? "AND/OR" : "values";
        for (const uint16_t value : f.values) {
            text += ' ';
            AppendNumber(text, value);
        }
        part(text);
    }
    if (f.outcome == TransactionOutcome::NoAnswer) part("after the answer time-out");
    // These two notes need a passed check: a frame that failed it already says so, and its fields
    // are no ground for further findings. The malformed condition is the one AddMessage stores as
    // a flag, so change both together.
    if (f.checkOk && f.isResponse && !f.hasPoll) part("no matching poll");
    if (f.checkOk && !f.wellFormed && f.knownFunction) part("malformed");
    return out;
}

// "14:03:27" of a calendar second in local time. Rows come in time order, so the last
// second's text is kept: the conversion is the dearest part of a row's columns.
const std::string& TimeOfDay(int64_t time) {
    // One cache per thread, so no lock is needed. The reference returned is overwritten by the
    // thread's next call with another second; callers use or copy it at once. INT64_MIN stands for
    // "nothing cached yet".
    thread_local int64_t cachedTime = INT64_MIN;
    thread_local std::string cached;
    if (time != cachedTime) {
        const auto seconds = static_cast<time_t>(time);
        struct tm local {};
        localtime_r(&seconds, &local);
        char text[32];
        std::strftime(text, sizeof text, "%H:%M:%S", &local);
        cached = text;
        cachedTime = time;
    }
    return cached;
}

// ASCII only, and without the locale: find runs this over every row.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// lowerNeedle: already in lower case.
bool ContainsNoCase(std::string_view hay, std::string_view lowerNeedle) {
    // Needed for an empty hay: std::search would return its begin, which is also its end, and that
    // would read as not found.
    if (lowerNeedle.empty()) return true;
    // Only the hay is lowered during the comparison, so a capital left in the needle could never
    // match.
    return std::search(hay.begin(), hay.end(), lowerNeedle.begin(), lowerNeedle.end(),
                       [](char a, char b) { return Lower(a) == b; }) != hay.end();
}

}  // namespace

// ---- RowStore ---------------------------------------------------------------

int64_t RowStore::AddMessage(const MonitorMessage& message, int mode) {
    const DecodedFrame& f = message.Decoded();
    ListRow row;
    row.time = message.m_time;
    // Clamped before narrowing, so that the columns' three-digit fraction holds whatever the
    // message brings.
    row.millis = static_cast<uint16_t>(std::clamp(message.m_milliseconds, 0, 999));
    row.tick = message.m_tickTime;
    row.responseMs = f.responseTimeMs;
    row.address = f.address;
    row.quantity = f.quantity;
    row.device = f.device;
    row.function = f.function;
    row.outcome = f.outcome;
    // The flags keep what the filter, the error search and Decode need later, so that none of them
    // has to go back to the message. Malformed is set only when the check passed, which keeps it
    // apart from a failed check.
    const std::pair<bool, ListRow::Flag> flags[] = {
        {message.m_fromMaster, ListRow::FromMaster},
        {mode != MODE_RTU, ListRow::Ascii},
        {f.checkOk, ListRow::CheckOk},
        {f.isException, ListRow::Exception},
        {f.hasPoll, ListRow::HasPoll},
        {f.hasResponseTime, ListRow::HasResponseTime},
        {f.checkOk && !f.wellFormed && f.knownFunction, ListRow::Malformed},
        {f.hasRange, ListRow::HasRange},
        {f.broadcast, ListRow::Broadcast},
    };
    for (const auto& [on, flag] : flags)
        if (on) row.flags |= flag;
    const size_t count = message.m_bytes == nullptr ? 0 : static_cast<size_t>(message.m_byteCount);
    return Append(row, std::string_view(reinterpret_cast<const char*>(message.m_bytes), count));
}

// A marker's other fields stay at their defaults, CheckOk off included, which is why IsFault and
// RowFilter::Matches ask for the kind before they look at flags.
int64_t RowStore::AddMarker(std::string_view text) {
    ListRow row;
    row.kind = RowKind::Marker;
    return Append(row, text);
}

int64_t RowStore::Append(ListRow row, std::string_view bytes) {
    // Cut first, so that byteCount fits its 16 bits and equals exactly what goes into the arena;
    // Trim and BytesOf both count on that.
    bytes = bytes.substr(0, kMaxRowBytes);
    row.byteCount = static_cast<uint16_t>(bytes.size());
    // Taken before the insert, when the arena's end is where this row's bytes will begin. The
    // offset is absolute, so later drops at the front don't change it.
    row.textAt = m_arenaFirst + m_arena.size();
    m_arena.insert(m_arena.end(), bytes.begin(), bytes.end());
    if (!row.IsMarker()) ++m_messages;
    m_rows.push_back(row);
    return Trim();
}

int64_t RowStore::SetLimit(int32_t limit) {
    // The floor here is 1, not kListLengthMin, so shorter lists than the user may choose are
    // accepted. Trimming comes before the shrinking, which can then hand back the room of the
    // dropped rows.
    m_limit = std::clamp(limit, 1, kListLengthMax);
    const int64_t dropped = Trim();
    m_rows.shrink_to_fit();
    m_arena.shrink_to_fit();
    return dropped;
}

int64_t RowStore::Trim() {
    // Markers count too, at most as many as messages, so that a list of markers alone
    // stays bounded.
    int64_t dropped = 0;
    // Rows go strictly from the front, markers along with messages. With a limit of 2 and marker,
    // message, marker, message, message, the first marker goes (still 3 messages), then the first
    // message (2 left): two rows dropped, and the rest begins with a marker.
    while (!m_rows.empty() &&
           (m_messages > m_limit || static_cast<int64_t>(m_rows.size()) > 2 * int64_t{m_limit})) {
        const ListRow& front = m_rows.front();
        if (!front.IsMarker()) --m_messages;
        // Rows' bytes lie in the arena in row order without gaps, so the front row's end is the
        // new start: with m_arenaFirst 100 and 8 bytes at 100, end is 108 and 8 bytes are erased.
        // It is worked out before pop_front, which ends the life of front.
        const uint64_t end = front.textAt + front.byteCount;
        m_arena.erase(m_arena.begin(),
                      m_arena.begin() + static_cast<std::ptrdiff_t>(end - m_arenaFirst));
        m_arenaFirst = end;
        m_rows.pop_front();
        ++m_firstSeq;
        ++dropped;
    }
    return dropped;
}

std::string RowStore::BytesOf(const ListRow& row) const {
    // The row must still be in the store, or the offset would fall before the arena's front. The
    // result is a copy because a deque isn't contiguous and can't be viewed as one string.
    const auto at = static_cast<std::ptrdiff_t>(row.textAt - m_arenaFirst);
    return {m_arena.begin() + at, m_arena.begin() + at + row.byteCount};
}

DecodedFrame RowStore::Decode(const ListRow& row) const {
    const std::string bytes = BytesOf(row);
    const bool master = row.Has(ListRow::FromMaster);
    // The poll it answered, as far as the response's decoding reads it.
    PendingPoll poll;
    poll.active = row.Has(ListRow::HasPoll);
    poll.device = row.device;
    poll.function = row.function;
    poll.address = row.address;
    poll.quantity = row.quantity;
    // Works back to the poll's tick: 5000 with a response time of 120 gives 4880. The subtraction
    // is unsigned, so a tick counter that wrapped in between (tick 50) gives 4294967226, again 120
    // before it modulo 2^32.
    poll.tick = row.tick - row.responseMs;
    // A master's frame gets no poll, being one itself. A slave's always gets the rebuilt one,
    // inactive when HasPoll is off.
    DecodedFrame f = DecodeFrame(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                 row.Has(ListRow::Ascii) ? MODE_ASCII : MODE_RTU,
                                 master ? FrameSide::Master : FrameSide::Slave,
                                 master ? nullptr : &poll, row.tick);
    // What the engine settled when the frame came.
    f.checkOk = row.Has(ListRow::CheckOk);
    f.outcome = row.outcome;
    f.hasResponseTime = row.Has(ListRow::HasResponseTime);
    f.responseTimeMs = f.hasResponseTime ? row.responseMs : 0;
    return f;
}

std::string RowStore::FormatLine(const ListRow& row) const {
    const std::string bytes = BytesOf(row);
    if (row.IsMarker()) return bytes;
    return FrameLine(TimeOfDay(row.time), static_cast<int>(row.millis),
                     reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Counts the elements in use, not the spare room or bookkeeping of the deques.
size_t RowStore::Footprint() const { return m_rows.size() * sizeof(ListRow) + m_arena.size(); }

// ---- Columns ----------------------------------------------------------------

std::string_view ColumnTitle(Column column) {
    // WriteCsv turns each index below kColumnCount into a Column to ask for its title, so a new
    // column needs its case here, its enumerator and a higher count together.
    switch (column) {
        case Column::Number: return "No.";
        case Column::Time: return "Time";
        case Column::Side: return "Side";
        case Column::Device: return "Device";
        case Column::Function: return "Function";
        case Column::Address: return "Address";
        case Column::Quantity: return "Qty";
        case Column::Response: return "Response";
        case Column::Outcome: return "Outcome";
        case Column::Data: return "Data";
        case Column::Bytes: return "Bytes";
    }
    return "";
}

std::string BytesText(std::string_view bytes, bool ascii) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    if (ascii) {
        // Removes all CR and LF at the end, in whatever order; one in the middle is kept and shows
        // as <0D> or <0A>.
        while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r'))
            bytes.remove_suffix(1);
        for (const char c : bytes) {
            // Made unsigned before the shift: where char is signed, a byte from 0x80 up would be
            // negative and index outside kDigits. 0x1B becomes <1B>.
            const auto b = static_cast<uint8_t>(c);
            if (b >= 0x20 && b < 0x7F) {
                out += c;
            } else {
                out += '<';
                out += kDigits[b >> 4];
                out += kDigits[b & 0xFu];
                out += '>';
            }
        }
        return out;
    }
    // Two digits and a space for each byte, one more than needed since the first has no space
    // before it.
    out.reserve(bytes.size() * 3);
    for (const char c : bytes) {
        const auto b = static_cast<uint8_t>(c);
        if (!out.empty()) out += ' ';
        out += kDigits[b >> 4];
        out += kDigits[b & 0xFu];
    }
    return out;
}

// Row seq must be in the store (Holds). Each call decodes the frame anew, which makes this the
// costly step in searching and exporting.
ColumnTexts RowColumns(const RowStore& store, int64_t seq) {
    ColumnTexts t;
    const ListRow& row = store.At(seq);
    auto at = [&t](Column c) -> std::string& { return t[static_cast<size_t>(c)]; };
    // Counted from 1 and tied to the sequence number, so a row keeps its number when older ones
    // drop out.
    at(Column::Number) = std::to_string(seq + 1);
    if (row.IsMarker()) {
        at(Column::Data) = store.BytesOf(row);
        return t;
    }
    const DecodedFrame f = store.Decode(row);
    char millis[8];
    // Padded to three digits: 45 gives ".045", where an unpadded ".45" would read as 450 ms.
    std::snprintf(millis, sizeof millis, ".%03u", static_cast<unsigned>(row.millis));
    at(Column::Time) = TimeOfDay(row.time) + millis;
    at(Column::Side) = row.Has(ListRow::FromMaster) ? "Master" : "Slave";
    at(Column::Device) = std::to_string(row.device);
    if (f.knownFunction) {
        at(Column::Function) =
            std::string(f.functionName) + " (" + std::to_string(f.function) + ")";
    } else {
        char name[16];
        std::snprintf(name, sizeof name, "0x%02X", f.function);
        at(Column::Function) = name;
    }
    if (f.hasRange) {
        // The sum is taken in unsigned int, so address 65535 gives point 65536 and doesn't wrap to
        // 0.
        at(Column::Address) =
            std::to_string(f.address) + " (point " + std::to_string(f.address + 1u) + ")";
        at(Column::Quantity) = std::to_string(f.quantity);
    }
    if (f.hasResponseTime) at(Column::Response) = std::to_string(f.responseTimeMs) + " ms";
    // A poll's outcome is its answer's row; "pending" on every poll would read as unanswered.
    if (f.outcome != TransactionOutcome::None && f.outcome != TransactionOutcome::Pending)
        at(Column::Outcome) = OutcomeName(f.outcome);
    at(Column::Data) = DataText(f);
    at(Column::Bytes) = BytesText(store.BytesOf(row), row.Has(ListRow::Ascii));
    return t;
}

// Empty columns keep their tabs, so a marker's text still lands in the Data column when pasted. No
// line end is added; joining several rows is up to the caller.
std::string RowCopyLine(const ColumnTexts& texts) {
    std::string line;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) line += '\t';
        line += texts[i];
    }
    return line;
}

// ---- Markers ----------------------------------------------------------------

std::string ConnectedMarker(const LineSettingsText& line) {
    std::string out = "Connected COM" + std::to_string(line.masterPort);
    if (line.slavePort != line.masterPort) out += "/COM" + std::to_string(line.slavePort);
    return out + ' ' +
           LineFormatText(line.baudRate, line.dataBits, line.parity, line.stopBits, line.mode);
}

std::string DisconnectedMarker() { return "Disconnected"; }

std::string CaptureStartMarker(std::string_view file) { return "Capture " + std::string(file); }

std::string CaptureEndMarker(std::string_view file, uint64_t frames) {
    return "Capture " + std::string(file) + ": " + std::to_string(frames) +
           (frames == 1 ? " frame" : " frames");
}

std::string FrozenMarker(uint64_t messages) {
    return std::to_string(messages) + (messages == 1 ? " message" : " messages") +
           " not shown while frozen";
}

// ---- Filter -----------------------------------------------------------------

bool RowFilter::Matches(const ListRow& row) const {
    if (row.IsMarker()) return true;
    // The fields are joined by "and": the first that differs rejects the row, and the outcome is
    // judged last. Only stored fields are read, nothing is decoded, so filtering a long list stays
    // cheap.
    if (device && row.device != *device) return false;
    if (function && row.function != *function) return false;
    if (side && (*side == FrameSide::Master) != row.Has(ListRow::FromMaster)) return false;
    switch (outcome) {
        case Outcome::Any: return true;
        // Wider than the Exception and CheckError choices together: it also takes malformed frames
        // and polls or rows marked as unanswered.
        case Outcome::Faults: return row.IsError() || row.outcome == TransactionOutcome::NoAnswer;
        case Outcome::Answered: return row.outcome == TransactionOutcome::Answered;
        case Outcome::Exception: return row.Has(ListRow::Exception);
        case Outcome::NoAnswer: return row.outcome == TransactionOutcome::NoAnswer;
        case Outcome::CheckError: return !row.Has(ListRow::CheckOk);
    }
    return true;
}

void ShownRows::SetFilter(const RowStore& store, const RowFilter& filter) {
    m_filter = filter;
    m_seqs.clear();
    // Without a filter m_seqs stays empty and positions are worked out from FirstSeq. With one,
    // the numbers go in ascending, the order that PositionOf's binary search and OnDropFront need.
    if (!m_filter.Active()) return;
    for (int64_t seq = store.FirstSeq(); seq < store.EndSeq(); ++seq)
        if (m_filter.Matches(store.At(seq))) m_seqs.push_back(seq);
}

bool ShownRows::OnAppend(const RowStore& store, int64_t seq) {
    if (!m_filter.Active()) return true;
    // Call this after the store has appended the row. Its trimming may already have removed the
    // row again, so Holds comes before At, which doesn't check its index.
    if (!store.Holds(seq) || !m_filter.Matches(store.At(seq))) return false;
    m_seqs.push_back(seq);
    return true;
}

int64_t ShownRows::OnDropFront(const RowStore& store) {
    int64_t dropped = 0;
    // The numbers ascend, so the dropped ones are all at the front. Until they are removed, SeqAt
    // could return a number that the store no longer holds.
    while (!m_seqs.empty() && m_seqs.front() < store.FirstSeq()) {
        m_seqs.pop_front();
        ++dropped;
    }
    return dropped;
}

int64_t ShownRows::Count(const RowStore& store) const {
    return m_filter.Active() ? static_cast<int64_t>(m_seqs.size())
                             : static_cast<int64_t>(store.Size());
}

int64_t ShownRows::SeqAt(const RowStore& store, int64_t position) const {
    // position must lie from 0 up to, not including, Count; it isn't checked.
    return m_filter.Active() ? m_seqs[static_cast<size_t>(position)] : store.FirstSeq() + position;
}

int64_t ShownRows::PositionOf(const RowStore& store, int64_t seq) const {
    // A row that has dropped out gives 0, one past the end gives the size. With a filter showing
    // 3, 7 and 9, row 7 gives 1, row 8 gives 2 and row 10 gives 3, which is Count.
    if (!m_filter.Active())
        return std::clamp(seq - store.FirstSeq(), int64_t{0}, static_cast<int64_t>(store.Size()));
    return std::lower_bound(m_seqs.begin(), m_seqs.end(), seq) - m_seqs.begin();
}

namespace {

template <typename Test>
std::optional<int64_t> FindShown(const RowStore& store, const ShownRows& shown, int64_t from,
                                 bool forward, Test test) {
    const int64_t count = shown.Count(store);
    if (count == 0) return std::nullopt;
    // The clamp admits one place beyond either end, so the first step lands on the first or last
    // row. With count steps each row is tested once and the starting row last: from 2 of 3 rows,
    // forward looks at 0, 1, 2.
    int64_t at = std::clamp(from, int64_t{-1}, count);
    for (int64_t step = 0; step < count; ++step) {
        at = forward ? (at + 1 >= count ? 0 : at + 1) : (at - 1 < 0 ? count - 1 : at - 1);
        if (test(shown.SeqAt(store, at))) return at;
    }
    return std::nullopt;
}

}  // namespace

std::optional<int64_t> FindText(const RowStore& store, const ShownRows& shown, int64_t from,
                                std::string_view needle, bool forward) {
    RowSearch search(store, shown, from, needle, forward);
    // One step without a bound of its own: Step cuts INT64_MAX down to the rows left, so this goes
    // once round the list.
    return search.Step(store, shown, INT64_MAX);
}

std::optional<int64_t> FindError(const RowStore& store, const ShownRows& shown, int64_t from) {
    return FindShown(store, shown, from, true,
                     [&](int64_t seq) { return store.At(seq).IsError(); });
}

RowSearch::RowSearch(const RowStore& store, const ShownRows& shown, int64_t from,
                     std::string_view needle, bool forward)
    : m_needle(needle), m_forward(forward) {
    for (char& c : m_needle) c = Lower(c);
    // An empty needle leaves nothing to look at, so the search is done at once and finds nothing,
    // although ContainsNoCase would match every row. It also sets m_atEdge, which keeps SeqAt from
    // being called.
    m_total = m_needle.empty() ? 0 : shown.Count(store);
    m_left = m_total;
    m_atEdge = from < 0 || from >= m_total;
    m_lastSeq = m_atEdge ? -1 : shown.SeqAt(store, from);
}

std::optional<int64_t> RowSearch::Step(const RowStore& store, const ShownRows& shown,
                                       int64_t maxRows) {
    const int64_t count = shown.Count(store);
    if (count == 0) m_left = 0;
    if (Done()) return std::nullopt;
    // Where the last row looked at is now; gone, the first shown after it takes its place.
    int64_t at = m_forward ? -1 : count;
    if (!m_atEdge) {
        const int64_t position = shown.PositionOf(store, m_lastSeq);
        const bool there = position < count && shown.SeqAt(store, position) == m_lastSeq;
        // Stepping moves on before it looks. Going forward after row 7 has dropped and 9 is now at
        // 0, PositionOf gives 0 and at becomes -1, so 9 comes next and isn't skipped. Going
        // backward the position can stay, since the step leads to the row before it.
        at = there || !m_forward ? position : position - 1;
    }
    // m_left was fixed at the start, so rows that keep arriving can't make the search endless.
    for (int64_t n = std::min(maxRows, m_left); n > 0; --n) {
        at = m_forward ? (at + 1 >= count ? 0 : at + 1) : (at - 1 < 0 ? count - 1 : at - 1);
        m_lastSeq = shown.SeqAt(store, at);
        m_atEdge = false;
        --m_left;
        const ColumnTexts texts = RowColumns(store, m_lastSeq);
        // The Number column is left out, or looking for "12" would stop at row 12 whatever it
        // holds. Columns are tested one by one, so a match never spans two.
        if (std::any_of(texts.begin() + 1, texts.end(),
                        [&](const std::string& text) { return ContainsNoCase(text, m_needle); })) {
            // This ends the search for good: further steps return none, and the next match needs a
            // new RowSearch from this position.
            m_found = true;
            return at;
        }
    }
    return std::nullopt;
}

int RowSearch::Percent() const {
    // An empty search counts as complete, which also avoids dividing by zero. With 300 rows and
    // 200 left, the result is 33.
    if (m_total <= 0) return 100;
    return static_cast<int>((m_total - m_left) * 100 / m_total);
}

// ---- Selection --------------------------------------------------------------

void RowSelection::Click(int64_t seq) {
    m_ranges = {{seq, seq}};
    m_anchor = m_current = seq;
}

void RowSelection::ShiftClick(int64_t seq) {
    if (m_anchor < 0) {
        Click(seq);
        return;
    }
    // The anchor stays where it was, so repeated shift-clicks pivot on it: anchor 5 and a click on
    // 9 select 5 to 9, then a click on 2 selects 2 to 5 instead.
    m_ranges = {{std::min(m_anchor, seq), std::max(m_anchor, seq)}};
    m_current = seq;
}

void RowSelection::CtrlClick(int64_t seq) {
    if (Contains(seq))
        Remove(seq);
    else
        Add(seq, seq);
    // The anchor moves here even when the row was just taken out, so a following shift-click spans
    // from an unselected row.
    m_anchor = m_current = seq;
}

void RowSelection::Clear() {
    m_ranges.clear();
    m_anchor = m_current = -1;
}

void RowSelection::DropBefore(int64_t firstSeq) {
    std::vector<std::pair<int64_t, int64_t>> kept;
    // A range that straddles the new front is cut: 2 to 4 with firstSeq 4 becomes 4 to 4. The
    // anchor and current row move up to the front likewise, while -1 stays as "none".
    for (auto [first, last] : m_ranges)
        if (last >= firstSeq) kept.emplace_back(std::max(first, firstSeq), last);
    m_ranges = std::move(kept);
    if (m_anchor >= 0 && m_anchor < firstSeq) m_anchor = firstSeq;
    if (m_current >= 0 && m_current < firstSeq) m_current = firstSeq;
}

bool RowSelection::Contains(int64_t seq) const {
    // Finds the first range that starts after seq; as ranges are sorted and disjoint, only the one
    // before it can hold seq. With 2 to 4 and 8 to 9, row 5 is checked against 2 to 4 and isn't in
    // it.
    const auto it = std::upper_bound(m_ranges.begin(), m_ranges.end(), seq,
                                     [](int64_t s, const auto& range) { return s < range.first; });
    return it != m_ranges.begin() && std::prev(it)->second >= seq;
}

void RowSelection::Add(int64_t first, int64_t last) {
    m_ranges.emplace_back(first, last);
    std::sort(m_ranges.begin(), m_ranges.end());
    std::vector<std::pair<int64_t, int64_t>> merged;
    for (const auto& range : m_ranges) {
        // The + 1 joins neighbours as well as overlaps: 2 to 4 and 5 to 5 become 2 to 5. Sorting
        // first makes comparing with the last merged range enough, and keeps the order that
        // Contains needs.
        if (!merged.empty() && range.first <= merged.back().second + 1)
            merged.back().second = std::max(merged.back().second, range.second);
        else
            merged.push_back(range);
    }
    m_ranges = std::move(merged);
}

void RowSelection::Remove(int64_t seq) {
    std::vector<std::pair<int64_t, int64_t>> out;
    for (auto [first, last] : m_ranges) {
        if (seq < first || seq > last) {
            out.emplace_back(first, last);
            continue;
        }
        // What is left on either side of seq: 2 to 6 without 4 gives 2 to 3 and 5 to 6. At an end
        // only one piece remains, and a range of one row vanishes.
        if (first < seq) out.emplace_back(first, seq - 1);
        if (seq < last) out.emplace_back(seq + 1, last);
    }
    m_ranges = std::move(out);
}

// ---- CSV --------------------------------------------------------------------

std::string CsvField(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (const char c : text) {
        // Doubles the quote before it is copied: a"b comes out as "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string CsvLine(const std::vector<std::string_view>& fields) {
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) line += ',';
        line += CsvField(fields[i]);
    }
    line += "\r\n";
    return line;
}

bool WriteCsv(std::ostream& out, const RowStore& store, const ShownRows& shown,
              const RowSelection* selection) {
    std::vector<std::string_view> fields;
    for (size_t c = 0; c < kColumnCount; ++c) fields.push_back(ColumnTitle(static_cast<Column>(c)));
    out << CsvLine(fields);
    const int64_t count = shown.Count(store);
    // Goes by the shown rows, so a selected row that the filter hides isn't written. The loop
    // stops at the first stream failure instead of decoding the rest for nothing.
    for (int64_t at = 0; at < count && out; ++at) {
        const int64_t seq = shown.SeqAt(store, at);
        if (selection != nullptr && !selection->Contains(seq)) continue;
        const ColumnTexts texts = RowColumns(store, seq);
        // The fields only view the strings in texts, so they must be refilled in each round and
        // used before texts goes out of scope.
        fields.assign(texts.begin(), texts.end());
        out << CsvLine(fields);
    }
    // Flushed before the state is read, so that a failure in writing out buffered data still
    // counts in the result.
    out.flush();
    return static_cast<bool>(out);
}
