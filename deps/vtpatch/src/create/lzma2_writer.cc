#include "create/lzma2_writer.h"

#include <lzma.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "create/parallel_jobs.h"
#include "lib/streams.h"

namespace vtpatch {

namespace {

// The encoder options for `length` bytes; false if the preset is invalid.
bool EncoderOptions(const Lzma2WriteOptions &settings, size_t length, lzma_options_lzma *options)
{
    if (lzma_lzma_preset(options, settings.preset | (settings.extreme ? LZMA_PRESET_EXTREME : 0)) != 0) {
        return false;
    }
    if (settings.literal_context >= 0) {
        options->lc = static_cast<uint32_t>(settings.literal_context);
    }
    if (settings.position_bits >= 0) {
        options->pb = static_cast<uint32_t>(settings.position_bits);
    }
    if (settings.search_depth >= 0) {
        options->depth = static_cast<uint32_t>(settings.search_depth);
    }
    if (settings.max_dictionary != 0 && options->dict_size > settings.max_dictionary) {
        options->dict_size = settings.max_dictionary;
    }
    if (options->dict_size > length) {
        options->dict_size = length < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : static_cast<uint32_t>(length);
    }
    return true;
}

// Appends the raw LZMA2 stream of the bytes, end marker included.
bool EncodeRaw(const uint8_t *data, size_t length, lzma_options_lzma *options, WriteStream *out)
{
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, options}, {LZMA_VLI_UNKNOWN, nullptr}};
    // The .xz bound covers a raw LZMA2 stream of the same data with room to spare.
    const size_t bound = lzma_stream_buffer_bound(length);
    if (bound == 0 || !out->Reserve(bound)) {
        return false;
    }
    size_t produced = 0;
    static const uint8_t kNothing = 0;
    if (lzma_raw_buffer_encode(filters, nullptr, length > 0 ? data : &kNothing, length, out->FreeSpace(), &produced,
                               bound) != LZMA_OK) {
        return false;
    }
    return out->Commit(produced);
}

bool WriteHeader(uint32_t dictionary, size_t length, WriteStream *out)
{
    lzma_options_lzma options{};
    options.dict_size = dictionary;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    uint8_t property = 0;
    return lzma_properties_encode(filters, &property) == LZMA_OK && out->Write(&property, 1) &&
           out->WriteSizeVarint32(length);
}

} // namespace

bool WriteLzma2Block(const uint8_t *data, size_t length, WriteStream *out, const Lzma2WriteOptions &settings)
{
    Lzma2Section section;
    section.data = data;
    section.length = length;
    section.options = settings;
    return WriteLzma2BlockSections(&section, 1, out);
}

bool WriteLzma2BlockSections(const Lzma2Section *sections, size_t count, WriteStream *out, unsigned threads)
{
    if (out->Failed()) {
        return false;
    }
    uint64_t total = 0;
    uint32_t dictionary = LZMA_DICT_SIZE_MIN;
    std::vector<lzma_options_lzma> options(count);
    for (size_t i = 0; i < count; ++i) {
        if (!EncoderOptions(sections[i].options, sections[i].length, &options[i])) {
            return false;
        }
        total += sections[i].length;
        dictionary = std::max(dictionary, options[i].dict_size);
    }
    if (total > 0xFFFFFFFFu || !WriteHeader(dictionary, static_cast<size_t>(total), out)) {
        return false;
    }
    // Each stream liblzma writes starts with a chunk that resets the dictionary and sets new
    // properties, so the streams can be joined by dropping all end markers but the last.
    // An empty section would be only an end marker, and is left out.
    std::vector<WriteStream> encoded(count);
    std::vector<char> ok(count, 1);
    // The largest sections first, so that a small one does not hold up the end.
    std::vector<size_t> order;
    for (size_t i = 0; i < count; ++i) {
        if (sections[i].length > 0) {
            order.push_back(i);
        }
    }
    std::stable_sort(order.begin(), order.end(),
                     [sections](size_t a, size_t b) { return sections[a].length > sections[b].length; });
    std::vector<std::function<void()>> jobs;
    for (const size_t i : order) {
        jobs.push_back([&, i]() {
            ok[i] = EncodeRaw(sections[i].data, sections[i].length, &options[i], &encoded[i]) &&
                    encoded[i].Length() > 0 && encoded[i].Data()[encoded[i].Length() - 1] == 0;
        });
    }
    RunJobs(jobs, threads);
    size_t last = count;
    for (size_t i = 0; i < count; ++i) {
        if (!ok[i]) {
            return false;
        }
        if (sections[i].length > 0) {
            last = i;
        }
    }
    if (last == count) {
        const uint8_t end_marker = 0;
        return out->Write(&end_marker, 1);
    }
    for (size_t i = 0; i < count; ++i) {
        if (sections[i].length > 0 && !out->Write(encoded[i].Data(), encoded[i].Length() - (i == last ? 0 : 1))) {
            return false;
        }
    }
    return true;
}

bool WriteLzma2Block(const uint8_t *data, size_t length, WriteStream *out, uint32_t preset)
{
    Lzma2WriteOptions options;
    options.preset = preset;
    return WriteLzma2Block(data, length, out, options);
}

} // namespace vtpatch
