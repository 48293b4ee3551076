// One Modbus/TCP request against a registry of a few blocks: the answer must
// fit the buffer, echo the request's header, carry a true length field and
// match the point-by-point reference.
#include "served_blocks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kx::Registry registry;
    std::vector<fuzzing::Block> blocks;
    const size_t used = fuzzing::DefineBlocks(data, size, registry, blocks);
    const uint8_t* request = data + used;
    const size_t rest = std::min(size - used, kx::kMbapBufferSize);

    // As the transport hands it over: exactly the bytes the length field announces.
    const kx::FrameCheck frame = kx::CheckFrame(request, rest);
    if (frame.state == kx::FrameState::Complete) {
        if (frame.length != size_t{fuzzing::Be16(request + 4)} + 6 || frame.length > rest)
            std::abort();
        fuzzing::CheckAnswer(request, frame.length, registry, blocks);
    }
    // And whatever the length field says: processing stays inside the bytes it is given.
    fuzzing::CheckAnswer(request, rest, registry, blocks);
    return 0;
}
