// The creators against the appliers: whatever two files are given, a byte diff, an ensemble patch
// or an LZMA container made from them must be made without failure, and applying or unpacking it
// must give back the new file exactly. The creators are the engine's most complex code (suffix
// matching, element search, label alignment, sectioned compression); a result that does not
// round-trip would be a patch that publishers ship and updaters reject.
//
// Input: one mode byte, a 2-byte little-endian old length, the old bytes, then the new bytes.
//   mode bits 0-1: 0 byte diff, 1 ensemble patch, 2 LZMA container of the new bytes (the old ones
//                  unused), 3 ensemble patch without looking for elements
//   mode bits 2-3: byte diff: method 0 to 2 (3 is 2); ensemble: bit 2 aligned labels, bit 3 keeps
//                  the smaller plain patch; container: bit 2 allows encoded programs
//   mode bit 4:    byte diff: the standalone framing
//   mode bits 5-7: the liblzma preset, one of kPresets
// Seeds (fuzz/corpus/fuzz_roundtrip/, made by make_seeds.sh): the executable fixtures' v1 -> v2
// pairs, a bundle of several executables, and small text pairs, in each mode.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "create/bytediff_create.h"
#include "create/ensemble_create.h"
#include "create/lzma_container_create.h"
#include "fuzz_input.h"
#include "lib/bytediff.h"
#include "lib/ensemble.h"
#include "lib/lzma_container.h"
#include "lib/patch_status.h"
#include "lib/streams.h"

namespace {

enum Maker { kByteDiff = 0, kEnsemble = 1, kContainer = 2, kPlainEnsemble = 3 };

// The fast presets (hash chains) and the slow ones (binary trees, deeper searches) alike.
constexpr uint32_t kPresets[8] = {0, 1, 2, 3, 4, 6, 8, 9};

// Ends the run with the reason when a round trip broke; libFuzzer keeps the input.
void Require(bool ok, const char *what, const std::string &detail = std::string())
{
    if (ok)
        return;
    std::fprintf(stderr, "round trip broken: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    __builtin_trap();
}

bool SameBytes(const vtpatch::WriteStream &made, const uint8_t *expected, size_t length)
{
    return made.Length() == length && (length == 0 || std::memcmp(made.Data(), expected, length) == 0);
}

void ByteDiffRoundTrip(const OldAndRest &input, uint8_t mode, uint32_t preset)
{
    vtpatch::ByteDiffOptions options;
    const int method = (mode >> 2) & 3;
    options.method = method == 3 ? vtpatch::BYTE_DIFF_LZMA2_PAYLOAD : static_cast<vtpatch::ByteDiffMethod>(method);
    options.standalone = (mode & 16) != 0;
    options.preset = preset;
    vtpatch::WriteStream patch;
    std::string error;
    Require(
        vtpatch::CreateByteDiff(input.old, input.old_length, input.rest, input.rest_length, &patch, options, &error),
        "byte diff not made", error);
    vtpatch::ReadStream patch_stream(patch);
    vtpatch::WriteStream result;
    Require(vtpatch::ApplyByteDiff(vtpatch::ReadStream(input.old, input.old_length), &patch_stream, &result,
                                   options.standalone),
            "byte diff does not apply");
    Require(patch_stream.IsConsumed(), "byte diff not read to its end");
    Require(SameBytes(result, input.rest, input.rest_length), "byte diff gives other bytes");
}

void EnsembleRoundTrip(const OldAndRest &input, uint8_t mode, uint32_t preset)
{
    vtpatch::EnsembleOptions options;
    options.preset = preset;
    options.find_elements = (mode & 3) == kEnsemble;
    options.align_labels = (mode & 4) != 0;
    options.keep_smaller = (mode & 8) != 0;
    vtpatch::WriteStream patch;
    std::string error;
    Require(vtpatch::CreateEnsemblePatch(input.old, input.old_length, input.rest, input.rest_length, &patch, options,
                                         &error),
            "ensemble patch not made", error);
    vtpatch::ReadStream patch_stream(patch);
    vtpatch::WriteStream result;
    const vtpatch::PatchStatus status =
        vtpatch::ApplyEnsemblePatch(vtpatch::ReadStream(input.old, input.old_length), &patch_stream, &result);
    Require(status == vtpatch::PATCH_OK, "ensemble patch does not apply", "status " + std::to_string(status));
    Require(SameBytes(result, input.rest, input.rest_length), "ensemble patch gives other bytes");
}

void ContainerRoundTrip(const OldAndRest &input, uint8_t mode, uint32_t preset)
{
    vtpatch::WriteStream container;
    std::string error;
    Require(vtpatch::CreateLzmaContainer(input.rest, input.rest_length, (mode & 4) != 0, &container, nullptr, preset,
                                         &error),
            "container not made", error);
    vtpatch::WriteStream result;
    Require(vtpatch::UnpackLzmaContainerBytes(container.Data(), container.Length(), &result),
            "container does not unpack");
    Require(SameBytes(result, input.rest, input.rest_length), "container gives other bytes");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    SilenceEngineLog();
    OldAndRest input;
    if (size < 1 || !SplitOldAndRest(data + 1, size - 1, &input))
        return 0;
    const uint8_t mode = data[0];
    const uint32_t preset = kPresets[mode >> 5];
    switch (mode & 3) {
    case kByteDiff:
        ByteDiffRoundTrip(input, mode, preset);
        break;
    case kContainer:
        ContainerRoundTrip(input, mode, preset);
        break;
    default:
        EnsembleRoundTrip(input, mode, preset);
        break;
    }
    return 0;
}
