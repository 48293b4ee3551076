// The byte stream of one client as the server gathers it: a 524-byte
// reassembly buffer filled by reads of fuzz-chosen sizes, requests back to
// back, a request's trailing bytes dropped, an oversize length closing the
// connection (the stream then goes on as a new client).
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

    uint8_t buffer[kx::kMbapBufferSize];
    size_t count = 0;
    size_t turn = 0;
    while (pos < size) {
        // The server only reads while the buffer has room: recv of 0 bytes
        // would look like the peer closing.
        const size_t room = kx::kMbapBufferSize - count;
        if (room == 0) std::abort();
        size_t want = reads[turn++ % reads.size()];
        if (want == 0 || want > room) want = room;
        const size_t n = std::min(want, size - pos);
        std::memcpy(buffer + count, data + pos, n);
        count += n;
        pos += n;

        const kx::FrameCheck frame = kx::CheckFrame(buffer, count);
        switch (frame.state) {
        case kx::FrameState::kNeedMore:
            if (count >= kx::kMbapHeaderSize &&
                size_t{fuzzing::Be16(buffer + 4)} + 6 <= count)
                std::abort();  // a whole request left waiting
            break;
        case kx::FrameState::kOversize:
            if (size_t{fuzzing::Be16(buffer + 4)} + 6 <= kx::kMbapBufferSize) std::abort();
            count = 0;
            break;
        case kx::FrameState::kComplete:
            if (frame.length != size_t{fuzzing::Be16(buffer + 4)} + 6 || frame.length > count)
                std::abort();
            fuzzing::CheckAnswer(buffer, frame.length, registry, blocks);
            count = 0;
            break;
        }
    }
    return 0;
}
