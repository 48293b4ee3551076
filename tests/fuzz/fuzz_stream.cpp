// The byte stream of one client as the server gathers it: reads of
// fuzz-chosen sizes into the client's request stream, every whole request
// taken in order, a partial one kept for the next read, an oversize length
// closing the connection (the stream then goes on as a new client). A plain
// copy of the pending bytes, split the obvious way, is the reference.
#include "served_blocks.h"

// Input layout: the blocks (see DefineBlocks), then k = next byte % 16 and k
// read sizes (0 meaning as much as fits), then the stream itself.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kx::Registry registry;
    std::vector<fuzzing::Block> blocks;
    size_t pos = fuzzing::DefineBlocks(data, size, registry, blocks);
    std::vector<size_t> reads;
    if (pos < size) {
        const size_t k = data[pos++] % 16u;
        for (size_t i = 0; i < k && pos < size; ++i) reads.push_back(data[pos++]);
    }
    if (reads.empty()) reads.push_back(0);

    kx::RequestStream stream;
    std::vector<uint8_t> pending;  // the reference: bytes read and not yet taken
    size_t turn = 0;
    while (pos < size) {
        // The server only reads while there is room: recv of 0 bytes would
        // look like the peer closing.
        const std::span<uint8_t> room = stream.Room();
        if (room.empty() || room.size() != kx::kMbapBufferSize - pending.size()) std::abort();
        size_t want = reads[turn++ % reads.size()];
        if (want == 0 || want > room.size()) want = room.size();
        const size_t n = std::min(want, size - pos);
        std::memcpy(room.data(), data + pos, n);
        stream.Filled(n);
        pending.insert(pending.end(), data + pos, data + pos + n);
        pos += n;

        for (;;) {
            const kx::RequestStream::Next next = stream.Take();
            const size_t length = pending.size() < kx::kMbapHeaderSize
                                      ? 0
                                      : size_t{fuzzing::Be16(pending.data() + 4)} + 6;
            if (next.state == kx::FrameState::Oversize) {
                if (length <= kx::kMbapBufferSize) std::abort();
                stream.Clear();
                pending.clear();
                break;
            }
            if (next.state == kx::FrameState::NeedMore) {
                if (length != 0 && (length > kx::kMbapBufferSize || length <= pending.size()))
                    std::abort();  // oversize missed, or a whole request left waiting
                if (stream.Count() != pending.size()) std::abort();
                break;
            }
            if (length == 0 || next.request.size() != length ||
                !std::equal(next.request.begin(), next.request.end(), pending.begin()))
                std::abort();
            fuzzing::CheckAnswer(next.request.data(), next.request.size(), registry, blocks);
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(length));
        }
    }
    return 0;
}
