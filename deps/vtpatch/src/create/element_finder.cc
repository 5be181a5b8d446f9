#include "create/element_finder.h"

#include <array>
#include <cstring>
#include <memory>

#include "lib/disassembler.h"
#include "lib/encoded_program.h"
#include "lib/executable_encoding.h"
#include "lib/executable_type.h"

namespace vtpatch {

namespace {

// Whether an applier can use [data, data + length) as an element of this kind.
bool Encodes(const uint8_t *data, size_t length, int kind)
{
    std::unique_ptr<EncodedProgram> program;
    int encoded_kind = 0;
    return EncodeExecutable(data, length, &program, &encoded_kind) == PATCH_OK && encoded_kind == kind;
}

} // namespace

std::vector<ExecutableElement> FindExecutables(const uint8_t *data, size_t length)
{
    std::vector<ExecutableElement> elements;
    if (length == 0 || length > UINT32_MAX)
        return elements;
    // The bytes a signature can start with: every other offset is passed over with one look-up,
    // which on a large data file is nearly all of them (the scan took 1.5 s on 32 MB of text).
    std::array<bool, 256> starts{};
    for (const ExecutableFormat &format : ExecutableFormats()) {
        if (format.signature_length > 0)
            starts[static_cast<uint8_t>(format.signature[0])] = true;
    }
    size_t image_length = 0;
    size_t offset = 0;
    while (offset < length) {
        if (!starts[data[offset]] || !StartsWithExecutableSignature(data + offset, length - offset)) {
            ++offset;
            continue;
        }
        const int kind = DetectExecutable(data + offset, length - offset, &image_length);
        if (kind != 0 && image_length > 0 && Encodes(data + offset, image_length, kind)) {
            elements.push_back({kind, static_cast<uint32_t>(offset), static_cast<uint32_t>(image_length)});
            offset += image_length;
        } else {
            ++offset;
        }
    }
    // A lone executable is taken whole, with what follows its headers' extent (a trailing segment
    // the headers do not count). A file that starts with one executable and carries more behind
    // it (a bundle, a self-extracting archive) keeps them apart.
    if (elements.size() <= 1) {
        const int whole = DetectExecutable(data, length, &image_length);
        if (whole != 0 && Encodes(data, length, whole)) {
            elements.clear();
            elements.push_back({whole, 0, static_cast<uint32_t>(length)});
        }
    }
    return elements;
}

std::vector<std::pair<size_t, size_t>> PairElements(const std::vector<ExecutableElement> &old_elements,
                                                    const std::vector<ExecutableElement> &new_elements)
{
    std::vector<std::pair<size_t, size_t>> pairs;
    size_t next_new = 0;
    for (size_t i = 0; i < old_elements.size(); ++i) {
        for (size_t j = next_new; j < new_elements.size(); ++j) {
            if (new_elements[j].kind == old_elements[i].kind) {
                pairs.emplace_back(i, j);
                next_new = j + 1;
                break;
            }
        }
    }
    return pairs;
}

} // namespace vtpatch
