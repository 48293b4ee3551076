// The message list's rows without a window: each captured message kept
// compactly (its bytes and the few fields that filters and colours need) and
// the marker rows between them, numbered by an absolute sequence so that
// rows dropping out at the front shift neither a selection nor a filter.
// The column texts, the filter, find, the selection and the CSV writer work
// on these rows. Qt-free, so that tables of cases drive them directly.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame_decode.h"

class MonitorMessage;

// The list's length: the user may choose between these (the first is the default).
constexpr int32_t kListLengthMin = 500;
constexpr int32_t kListLengthMax = 1'000'000;

enum class RowKind : uint8_t { Message, Marker };

// One row: about 40 bytes, whatever the frame; its bytes (or a marker's text) live in the
// store's arena.
struct ListRow {
    enum Flag : uint16_t {
        FromMaster = 1u << 0,
        Ascii = 1u << 1,
        CheckOk = 1u << 2,
        Exception = 1u << 3,
        HasPoll = 1u << 4,
        HasResponseTime = 1u << 5,
        Malformed = 1u << 6,  // a known function whose length doesn't fit
        HasRange = 1u << 7,
        Broadcast = 1u << 8,
    };
    int64_t time = 0;     // calendar seconds
    uint64_t textAt = 0;  // absolute offset of the bytes in the arena
    uint32_t tick = 0;
    uint32_t responseMs = 0;
    uint16_t byteCount = 0;
    uint16_t millis = 0;
    uint16_t address = 0;
    uint16_t quantity = 0;
    uint16_t flags = 0;
    uint8_t device = 0;
    uint8_t function = 0;  // without the exception bit
    TransactionOutcome outcome = TransactionOutcome::None;
    RowKind kind = RowKind::Message;

    bool Has(Flag flag) const { return (flags & flag) != 0; }
    bool IsMarker() const { return kind == RowKind::Marker; }
    // A failed check or an exception: the row carries the `!` marker.
    bool IsFault() const { return !IsMarker() && (!Has(CheckOk) || Has(Exception)); }
    // What "next error" stops at: a bad frame (failed check or malformed) or an exception.
    bool IsError() const { return IsFault() || Has(Malformed); }
};

// The rows, oldest first, at most `limit` messages (and as many markers).
class RowStore {
public:
    explicit RowStore(int32_t limit = kListLengthMin) : m_limit(limit) {}

    // Appends a message decoded under mode (MODE_RTU or MODE_ASCII); returns how many rows
    // dropped out at the front.
    int64_t AddMessage(const MonitorMessage& message, int mode);
    // Appends a marker row with text.
    int64_t AddMarker(std::string_view text);
    // A new length; returns how many rows dropped out at the front.
    int64_t SetLimit(int32_t limit);
    int32_t Limit() const { return m_limit; }

    // Sequence numbers run from FirstSeq() up to, not including, EndSeq().
    int64_t FirstSeq() const { return m_firstSeq; }
    int64_t EndSeq() const { return m_firstSeq + static_cast<int64_t>(m_rows.size()); }
    size_t Size() const { return m_rows.size(); }
    int64_t MessageCount() const { return m_messages; }
    bool Holds(int64_t seq) const { return seq >= m_firstSeq && seq < EndSeq(); }
    const ListRow& At(int64_t seq) const { return m_rows[static_cast<size_t>(seq - m_firstSeq)]; }

    // The frame's bytes as received (a marker: its text).
    std::string BytesOf(const ListRow& row) const;
    // The frame decoded again from its bytes and its poll's fields, as the engine decoded it.
    DecodedFrame Decode(const ListRow& row) const;
    // The plain line of a message: 14:03:27:045 [01][03]...; a marker's text.
    std::string FormatLine(const ListRow& row) const;

    // Bytes the store holds (rows and arena), for the memory bench.
    size_t Footprint() const;

private:
    int64_t Append(ListRow row, std::string_view bytes);
    int64_t Trim();

    int32_t m_limit;
    int64_t m_firstSeq = 0;
    int64_t m_messages = 0;
    std::deque<ListRow> m_rows;
    std::deque<char> m_arena;
    uint64_t m_arenaFirst = 0;  // absolute offset of m_arena's front
};

// The list's columns, left to right.
enum class Column : uint8_t {
    Number,
    Time,
    Side,
    Device,
    Function,
    Address,
    Quantity,
    Response,
    Outcome,
    Data,
    Bytes,
};
constexpr size_t kColumnCount = 11;
using ColumnTexts = std::array<std::string, kColumnCount>;

// Header titles, in column order.
std::string_view ColumnTitle(Column column);
// The texts of row seq's columns. A marker has its number and its text in the Data column.
ColumnTexts RowColumns(const RowStore& store, int64_t seq);
// The columns joined by tabs: what Copy puts on the clipboard for a row.
std::string RowCopyLine(const ColumnTexts& texts);
// The bytes as hexadecimal pairs "01 03 00 0A"; an ASCII frame's characters without its
// CR LF (a byte outside printable ASCII as <xx>).
std::string BytesText(std::string_view bytes, bool ascii);

// The marker texts.
struct LineSettingsText {
    int32_t masterPort = 1;
    int32_t slavePort = 2;
    uint32_t baudRate = 9600;
    uint8_t dataBits = 8;
    uint8_t parity = 0;    // 0 N, 1 O, 2 E, 3 M, 4 S
    uint8_t stopBits = 0;  // 0: 1, 1: 1.5, 2: 2
    int mode = 0;
};
// "Connected COM1/COM2 19200 8E1 RTU" ("COM1" alone on one RS-485 port).
std::string ConnectedMarker(const LineSettingsText& line);
std::string DisconnectedMarker();
// "Capture FILE" where the file's frames begin, "Capture FILE: N frames" where they end.
std::string CaptureStartMarker(std::string_view file);
std::string CaptureEndMarker(std::string_view file, uint64_t frames);
// "N messages not shown while frozen" (one: "1 message ...").
std::string FrozenMarker(uint64_t messages);

// What the filter bar lets through; an empty field passes everything. Markers always pass.
struct RowFilter {
    enum class Outcome : uint8_t { Any, Faults, Answered, Exception, NoAnswer, CheckError };
    std::optional<uint8_t> device;
    std::optional<uint8_t> function;
    std::optional<FrameSide> side;
    Outcome outcome = Outcome::Any;

    bool Active() const { return device || function || side || outcome != Outcome::Any; }
    bool Matches(const ListRow& row) const;
    bool operator==(const RowFilter&) const = default;
};

// The rows a filter shows, by position: all of the store's without a filter (kept as
// nothing more than the store's numbers), or the matching sequence numbers.
class ShownRows {
public:
    // Rebuilds the positions over the whole store (a new filter).
    void SetFilter(const RowStore& store, const RowFilter& filter);
    const RowFilter& Filter() const { return m_filter; }
    // Row seq was appended to store; true when it is shown.
    bool OnAppend(const RowStore& store, int64_t seq);
    // Rows before store.FirstSeq() dropped out; returns how many shown ones went.
    int64_t OnDropFront(const RowStore& store);

    int64_t Count(const RowStore& store) const;
    int64_t SeqAt(const RowStore& store, int64_t position) const;
    // The position of seq, or of the first shown row after it (Count when none).
    int64_t PositionOf(const RowStore& store, int64_t seq) const;

private:
    RowFilter m_filter;
    std::deque<int64_t> m_seqs;  // while the filter is active
};

// The next shown row after position from (forward) or before it, wrapping round the
// list, whose columns hold needle (letters in either case), or that IsError; none when
// no row does. from may be -1 (start at the top) or Count (start at the bottom).
std::optional<int64_t> FindText(const RowStore& store, const ShownRows& shown, int64_t from,
                                std::string_view needle, bool forward = true);
std::optional<int64_t> FindError(const RowStore& store, const ShownRows& shown, int64_t from);

// FindText a bounded number of rows at a time, so that a long list never holds up the
// window. It keeps its place by sequence number while rows come and drop out between
// steps, and looks at as many rows as were shown when it began.
class RowSearch {
public:
    RowSearch(const RowStore& store, const ShownRows& shown, int64_t from, std::string_view needle,
              bool forward = true);
    // Looks at up to maxRows more rows: the position of the one found, else none.
    std::optional<int64_t> Step(const RowStore& store, const ShownRows& shown, int64_t maxRows);
    // Found, or every row looked at.
    bool Done() const { return m_found || m_left <= 0; }
    // The share of the rows looked at, 0 to 100.
    int Percent() const;

private:
    std::string m_needle;  // in lower case
    bool m_forward;
    bool m_atEdge;      // nothing looked at yet, and from lay outside the list
    int64_t m_lastSeq;  // the row looked at last
    int64_t m_total, m_left;
    bool m_found = false;
};

// Selected rows, by sequence number: click, shift-click (from the anchor) and ctrl-click
// (one row in or out), as a list does.
class RowSelection {
public:
    void Click(int64_t seq);
    void ShiftClick(int64_t seq);
    void CtrlClick(int64_t seq);
    void Clear();
    // Rows before firstSeq dropped out of the list.
    void DropBefore(int64_t firstSeq);

    bool Contains(int64_t seq) const;
    bool Empty() const { return m_ranges.empty(); }
    // The row the keyboard is on (the last clicked); -1 when none.
    int64_t Current() const { return m_current; }
    const std::vector<std::pair<int64_t, int64_t>>& Ranges() const { return m_ranges; }

private:
    void Add(int64_t first, int64_t last);
    void Remove(int64_t seq);

    std::vector<std::pair<int64_t, int64_t>> m_ranges;  // sorted, disjoint, inclusive
    int64_t m_anchor = -1;
    int64_t m_current = -1;
};

// RFC 4180: a field in double quotes when it holds a comma, a quote, CR or LF (a quote
// doubled inside); lines end in CR LF.
std::string CsvField(std::string_view text);
std::string CsvLine(const std::vector<std::string_view>& fields);
// The header and every shown row (only the selected ones when selection isn't null),
// as CSV; false when the stream fails.
bool WriteCsv(std::ostream& out, const RowStore& store, const ShownRows& shown,
              const RowSelection* selection = nullptr);
