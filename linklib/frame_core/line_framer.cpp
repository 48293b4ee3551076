#include "line_framer.h"

#include <algorithm>
#include <utility>

namespace kx::frame {

namespace {

int HexValue(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Device and function at the head of a frame; fewer bytes when not known.
std::vector<uint8_t> Head(std::span<const uint8_t> bytes, bool ascii) {
    std::vector<uint8_t> head;
    if (!ascii) {
        head.assign(bytes.begin(),
                    bytes.begin() + static_cast<long>(std::min<size_t>(2, bytes.size())));
        return head;
    }
    if (bytes.empty() || bytes[0] != ':') return head;
    for (size_t i = 1; i + 1 < bytes.size() && head.size() < 2; i += 2) {
        const int high = HexValue(bytes[i]), low = HexValue(bytes[i + 1]);
        if (high < 0 || low < 0) break;
        head.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return head;
}

bool Before(uint64_t keyA, uint64_t seqA, uint64_t keyB, uint64_t seqB) {
    return keyA != keyB ? keyA < keyB : seqA < seqB;
}

}  // namespace

void LineFramer::Open(int port, PortRole role, bool ascii, uint32_t charTimeUs) {
    Port& p = P(port);
    // Frames cut before a close may still wait for their turn: they stay.
    std::vector<Part> done = std::move(p.done);
    p = Port{};
    p.done = std::move(done);
    p.open = true;
    p.role = role;
    p.ascii = ascii;
    p.charTimeUs = charTimeUs;
}

void LineFramer::SetRole(int port, PortRole role) {
    Port& p = P(port);
    if (p.role == role) return;
    p.role = role;
    p.busPending = {};
    p.asPoll = {};
}

void LineFramer::Close(int port) {
    Port& p = P(port);
    if (!p.open) return;
    if (p.frame.Count() != 0) Cut(port, true);
    p.open = false;
    Release();
}

void LineFramer::Read(int port, std::span<const uint8_t> bytes, uint64_t arrivalUs) {
    Add(port, bytes, arrivalUs, true);
}

void LineFramer::Append(int port, std::span<const uint8_t> bytes, uint64_t arrivalUs) {
    Add(port, bytes, arrivalUs, false);
}

void LineFramer::ReadTogether(std::span<const uint8_t> bytes0, std::span<const uint8_t> bytes1,
                              uint64_t arrivalUs) {
    const std::span<const uint8_t> bytes[kPorts] = {bytes0, bytes1};
    int first = 0;
    const bool goes[kPorts] = {!bytes0.empty() && P(0).open, !bytes1.empty() && P(1).open};
    // A frame already whole ends with the next bytes on either port: what
    // the wake brought starts frames after it, not its tail.
    if (goes[0] || goes[1]) {
        for (int port = 0; port < kPorts; ++port)
            if (P(port).role == PortRole::Own && Whole(port)) Cut(port, true);
        Release();  // the poll it was, for the sense of what follows
    }
    if (goes[0] && goes[1]) {
        const bool continues[kPorts] = {Gathering(0), Gathering(1)};
        if (continues[0] != continues[1]) {
            // What continues a frame was on the line before what starts one.
            first = continues[0] ? 0 : 1;
        } else if (!continues[0]) {
            const bool ascii = P(0).ascii;
            auto answersPending = [&](int port) {
                const PendingPoll poll = PendingFor(port);
                const uint8_t head[2] = {poll.device, poll.function};
                return poll.waiting && AnswersHead(head, Head(bytes[port], ascii));
            };
            if (AnswersHead(Head(bytes0, ascii), Head(bytes1, ascii)))
                first = 0;
            else if (AnswersHead(Head(bytes1, ascii), Head(bytes0, ascii)))
                first = 1;
            else if (answersPending(1) && !answersPending(0))
                first = 1;
        }
    }
    Add(first, bytes[first], arrivalUs, true);
    Add(1 - first, bytes[1 - first], arrivalUs, true);
}

void LineFramer::Add(int port, std::span<const uint8_t> bytes, uint64_t arrivalUs, bool otherRule) {
    Port& p = P(port);
    if (!p.open) return;
    // A read may bring more than the buffer holds: it goes in as pieces, each
    // cut into frames before the next, as the line delivered them.
    while (!bytes.empty()) {
        if (p.frame.Count() == 0) {
            p.startSeq = ++m_seq;
            p.readCount = 0;
            p.heldOver = false;
            if (otherRule && p.role == PortRole::Own) EndForOther(1 - Index(port));
        }
        const std::span<uint8_t> room = p.frame.Room();
        size_t take = std::min(room.size(), bytes.size());
        if (p.frame.Count() >= FRAME_BUFFER_SIZE) {
            // Full: each byte overwrites the last position, up to a line feed
            // that ends an ASCII frame there.
            take = bytes.size();
            if (p.ascii) {
                const auto lf = std::find(bytes.begin(), bytes.end(), uint8_t{0x0A});
                if (lf != bytes.end()) take = static_cast<size_t>(lf - bytes.begin()) + 1;
            }
            room[0] = bytes[take - 1];
            p.frame.Commit(1);
        } else {
            std::copy_n(bytes.begin(), take, room.begin());
            p.frame.Commit(take);
        }
        bytes = bytes.subspan(take);
        // A full table of reads keeps the last one moving with the count.
        if (p.readCount == FRAME_BUFFER_SIZE) --p.readCount;
        const uint64_t behindUs = static_cast<uint64_t>(bytes.size()) * p.charTimeUs;
        p.reads[static_cast<size_t>(p.readCount++)] = {
            p.frame.Count(), arrivalUs, arrivalUs > behindUs ? arrivalUs - behindUs : 0};

        if (p.ascii) {
            for (int32_t n = p.frame.LineLength(); n > 0; n = p.frame.LineLength()) {
                Side side = Side::Master;
                bool valid = false;
                if (p.role == PortRole::Bus) {
                    const BusPart part = ClassifyAsciiLine(
                        std::span<const uint8_t>(p.frame.Bytes(), static_cast<size_t>(n)),
                        p.busPending);
                    side = part.side;
                    valid = part.valid;
                }
                EmitFront(port, n, side, valid);
            }
        } else if (p.heldOver && Whole(port)) {
            Cut(port, true);  // complete by its lengths: no need to wait out its silence
        } else {
            TakeLeading(port);
        }
    }
    Release();
}

void LineFramer::TakeLeading(int port) {
    Port& p = P(port);
    for (;;) {
        const std::span<const uint8_t> bytes(p.frame.Bytes(), static_cast<size_t>(p.frame.Count()));
        const int32_t n = WholeFrameAt(bytes, PendingFor(port));
        if (n <= 0 || static_cast<size_t>(n) >= bytes.size()) return;
        Side side = Side::Master;
        if (p.role == PortRole::Bus)
            side = ClassifyBody(bytes.first(static_cast<size_t>(n - kCrcBytes)), p.busPending);
        EmitFront(port, n, side, true);
    }
}

void LineFramer::SilenceEnded(int port) {
    if (P(port).open && P(port).frame.Count() != 0) Cut(port, true);
    Release();
}

bool LineFramer::Whole(int port) const {
    const Port& p = m_ports[Index(port)];
    if (p.ascii || p.frame.Count() == 0) return false;
    return SplitsWhole(
        std::span<const uint8_t>(p.frame.Bytes(), static_cast<size_t>(p.frame.Count())),
        PendingFor(port));
}

std::vector<LineFrame> LineFramer::TakeReady() { return std::exchange(m_ready, {}); }

PendingPoll LineFramer::PendingFor(int port) const {
    const Port& p = m_ports[Index(port)];
    if (p.role == PortRole::Bus) return p.busPending;
    return m_ports[1 - Index(port)].asPoll;
}

const LineFramer::PortRead* LineFramer::ReadAt(const Port& p, int32_t offset) {
    for (int32_t i = 0; i < p.readCount; ++i)
        if (p.reads[static_cast<size_t>(i)].end > offset) return &p.reads[static_cast<size_t>(i)];
    return p.readCount > 0 ? &p.reads[static_cast<size_t>(p.readCount - 1)] : nullptr;
}

// The byte's arrival: its read's last byte, less the bytes that read brought
// behind it at the line's pace.
uint64_t LineFramer::TimeOf(const Port& p, int32_t offset) {
    const PortRead* read = ReadAt(p, offset);
    if (read == nullptr) return 0;
    const int32_t behind = std::max(read->end - 1 - offset, 0);
    const uint64_t behindUs = static_cast<uint64_t>(behind) * p.charTimeUs;
    return read->lastByteUs > behindUs ? read->lastByteUs - behindUs : 0;
}

uint64_t LineFramer::KeyOf(const Port& p, int32_t offset) {
    const PortRead* read = ReadAt(p, offset);
    return read != nullptr ? read->arrivalUs : 0;
}

void LineFramer::EmitFront(int port, int32_t n, Side side, bool valid) {
    Port& p = P(port);
    n = std::min(n, p.frame.Count());
    if (n <= 0) return;
    Part part;
    part.bytes.assign(p.frame.Bytes(), p.frame.Bytes() + n);
    part.side = side;
    part.valid = valid;
    part.keyUs = KeyOf(p, 0);
    part.lastKeyUs = KeyOf(p, n - 1);
    part.seq = p.startSeq;
    part.timeUs = TimeOf(p, 0);
    p.done.push_back(std::move(part));
    p.frame.Drop(n, 0);
    int32_t kept = 0;
    for (int32_t i = 0; i < p.readCount; ++i) {
        PortRead read = p.reads[static_cast<size_t>(i)];
        if (read.end <= n) continue;
        read.end -= n;
        p.reads[static_cast<size_t>(kept++)] = read;
    }
    p.readCount = kept;
    if (p.frame.Count() == 0) p.heldOver = false;
}

bool LineFramer::Cut(int port, bool all) {
    Port& p = P(port);
    const std::span<const uint8_t> bytes(p.frame.Bytes(), static_cast<size_t>(p.frame.Count()));
    if (bytes.empty()) return true;
    if (p.ascii) {
        // A line without its line feed goes out as it is.
        Side side = Side::Master;
        bool valid = false;
        if (p.role == PortRole::Bus) {
            const BusPart part = ClassifyAsciiLine(bytes, p.busPending);
            side = part.side;
            valid = part.valid;
        }
        EmitFront(port, p.frame.Count(), side, valid);
        return true;
    }
    const bool bus = p.role == PortRole::Bus;
    const PendingPoll before = PendingFor(port);
    PendingPoll after = before;
    std::vector<BusPart> parts = SplitRtu(bytes, after);
    bool keepTail = false;
    if (!all && !parts.empty() && !parts.back().valid) {
        const auto tailAt = static_cast<size_t>(parts.back().offset);
        PendingPoll lead = before;
        std::vector<BusPart> leading = SplitRtu(bytes.first(tailAt), lead);
        if (AwaitsMore(bytes.subspan(tailAt), lead)) {
            keepTail = true;
            parts = std::move(leading);
            after = lead;
        }
    }
    if (bus) p.busPending = after;
    for (const BusPart& part : parts) EmitFront(port, part.length, part.side, part.valid);
    if (keepTail) p.heldOver = true;
    return !keepTail;
}

void LineFramer::EndForOther(int other) {
    Port& o = P(other);
    if (!o.open || o.frame.Count() == 0 || o.role != PortRole::Own) return;
    // A frame still short of its length is the tail of one the other port's
    // adapter handed on late, not a frame cut off.
    Cut(other, o.ascii);
}

namespace {

// True when `answer` (a whole RTU frame) is the response to `poll` by
// Modbus's lengths, not only by its device and function.
bool RespondsTo(std::span<const uint8_t> poll, std::span<const uint8_t> answer) {
    if (poll.size() <= 2 || answer.size() <= 2) return false;
    PendingPoll pending;
    if (ClassifyBody(poll.first(poll.size() - 2), pending) != Side::Master || !pending.waiting)
        return false;
    return ClassifyBody(answer.first(answer.size() - 2), pending) == Side::Slave;
}

}  // namespace

bool LineFramer::AnswerWaitsForItsPoll(int port) const {
    const Port& from = m_ports[Index(port)];
    const Port& other = m_ports[1 - Index(port)];
    if (from.role != PortRole::Own || other.role != PortRole::Own || !other.open || from.ascii)
        return false;
    const Part& answer = from.done.front();
    if (!answer.valid) return false;
    // An answer to the poll already heard goes as it is.
    if (other.asPoll.waiting) {
        const uint8_t head[2] = {other.asPoll.device, other.asPoll.function};
        if (AnswersHead(head, answer.bytes)) return false;
    }
    // On a half-duplex line no poll starts while an answer is sent: one heard
    // before the answer's last byte was sent before the answer.
    if (!other.done.empty()) {
        const Part& poll = other.done.front();
        return poll.valid && poll.keyUs <= answer.lastKeyUs && RespondsTo(poll.bytes, answer.bytes);
    }
    if (other.frame.Count() == 0 || other.readCount == 0 ||
        other.reads[0].arrivalUs > answer.lastKeyUs)
        return false;
    const std::span<const uint8_t> gathered(other.frame.Bytes(),
                                            static_cast<size_t>(other.frame.Count()));
    return AnswersHead(gathered, answer.bytes);
}

void LineFramer::Release() {
    for (;;) {
        int best = -1;
        for (int i = 0; i < kPorts; ++i) {
            if (m_ports[i].done.empty()) continue;
            const Part& head = m_ports[i].done.front();
            if (best < 0) {
                best = i;
                continue;
            }
            const Part& b = m_ports[best].done.front();
            if (Before(head.keyUs, head.seq, b.keyUs, b.seq)) best = i;
        }
        if (best < 0) return;
        if (AnswerWaitsForItsPoll(best)) {
            if (m_ports[1 - best].done.empty()) return;  // its poll is still gathering
            best = 1 - best;
        }
        Port& from = m_ports[best];
        Port& other = m_ports[1 - best];
        const Part& head = from.done.front();
        // Bytes first heard on the other port before this frame are still
        // gathering: they go out first.
        if (other.open && other.role == PortRole::Own && other.frame.Count() != 0 &&
            other.readCount > 0 &&
            Before(other.reads[0].arrivalUs, other.startSeq, head.keyUs, head.seq))
            return;
        Part part = std::move(from.done.front());
        from.done.erase(from.done.begin());
        const uint64_t timeUs = std::max(part.timeUs, m_lastUs);
        m_lastUs = timeUs;
        if (from.role == PortRole::Own && !from.ascii) {
            // Who waits for an answer, for the lengths of the frames to come.
            if (part.valid && part.bytes.size() > static_cast<size_t>(kCrcBytes)) {
                PendingPoll pending = other.asPoll;
                const std::span<const uint8_t> body(part.bytes.data(),
                                                    part.bytes.size() - kCrcBytes);
                if (ClassifyBody(body, pending) == Side::Slave)
                    other.asPoll = pending;
                else
                    from.asPoll = pending;
            } else if (other.asPoll.waiting) {
                other.asPoll.waiting = false;
            } else {
                from.asPoll = {};
            }
        }
        m_ready.push_back({best, part.side, std::move(part.bytes), timeUs});
    }
}

}  // namespace kx::frame
