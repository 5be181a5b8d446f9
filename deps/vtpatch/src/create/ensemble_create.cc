#include "create/ensemble_create.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "create/bytediff_create.h"
#include "create/element_finder.h"
#include "create/label_alignment.h"
#include "create/lzma2_writer.h"
#include "create/parallel_jobs.h"
#include "create/program_writer.h"
#include "lib/checksum.h"
#include "lib/disassembler.h"
#include "lib/encoded_program.h"
#include "lib/ensemble.h"
#include "lib/executable_encoding.h"
#include "lib/executable_type.h"
#include "lib/labeled_program.h"
#include "lib/logging.h"
#include "lib/streams.h"

namespace vtpatch {

namespace {

bool Fail(std::string *error, const char *text)
{
    if (error != nullptr)
        *error = text;
    return false;
}

// Phases of the work, for --verbose: what took how long.
class PhaseClock {
public:
    PhaseClock() : start_(std::chrono::steady_clock::now()) {}
    void Report(const std::string &what)
    {
        const auto now = std::chrono::steady_clock::now();
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.3f s", std::chrono::duration<double>(now - start_).count());
        Log(LOG_INFO, "make-patch: " + what + " in " + seconds);
        start_ = now;
    }

private:
    std::chrono::steady_clock::time_point start_;
};

// The kinds of bytes in a patch body, each compressed with the settings that suit it.
enum SectionKind {
    // Lengths, element lists, control triples: varints, a little literal context.
    SECTION_HEAD,
    // Diff bytes: mostly zeros with sparse small values. They repeat what is near (the same
    // address shifted the same way), so a small dictionary keeps appliers small at no cost.
    SECTION_DIFF,
    // New bytes (code, text): the usual literal context.
    SECTION_EXTRA,
};

Lzma2WriteOptions SectionOptions(SectionKind kind, uint32_t preset, bool extreme)
{
    Lzma2WriteOptions settings;
    settings.preset = preset;
    settings.extreme = extreme;
    settings.position_bits = 0;
    settings.literal_context = kind == SECTION_EXTRA ? 3 : 1;
    // Readers allocate the dictionary a block announces: capping it bounds their memory, and
    // diff data rarely repeats from further back.
    settings.max_dictionary = kind == SECTION_DIFF ? 1u << 20 : 8u << 20;
    return settings;
}

// A patch body before compression: the linearised stream set of the four body streams, and
// the sections it is compressed in (consecutive, covering it).
struct RawBody {
    WriteStream bytes;
    std::vector<std::pair<size_t, SectionKind>> sections; // length, kind
    uint32_t final_input_size = 0;
};

// The positions of a raw diff's blocks: [control, diff) is the control block, [diff, extra)
// the diff bytes, [extra, end) the extra bytes.
struct RawDiffLayout {
    size_t control = 0, diff = 0, extra = 0, end = 0;
};

bool ParseRawDiff(const uint8_t *data, size_t length, size_t base, RawDiffLayout *layout)
{
    ReadStream diff(data, length);
    uint8_t method = 0;
    uint32_t new_size = 0, control_length = 0, diff_length = 0, extra_length = 0;
    if (!diff.Read(&method, 1) || method != BYTE_DIFF_RAW || !diff.ReadVarint32(&new_size) ||
        !diff.ReadVarint32(&control_length) || !diff.ReadVarint32(&diff_length) || !diff.ReadVarint32(&extra_length) ||
        diff.Remaining() != uint64_t{control_length} + diff_length + extra_length)
        return false;
    layout->control = base + (length - diff.Remaining());
    layout->diff = layout->control + control_length;
    layout->extra = layout->diff + diff_length;
    layout->end = layout->extra + extra_length;
    return true;
}

// Cuts the body into sections: everything up to the element diff's diff bytes, its diff
// bytes, its extra bytes with the final diff's lengths and control block, the final diff's
// diff bytes, and its extra bytes.
bool SplitSections(const WriteStream *const streams[kEnsembleBodyStreams], RawBody *body)
{
    const size_t total = body->bytes.Length();
    const size_t final_start = total - streams[3]->Length();
    const size_t element_start = final_start - streams[2]->Length();
    RawDiffLayout element, final;
    if (!ParseRawDiff(streams[2]->Data(), streams[2]->Length(), element_start, &element) ||
        !ParseRawDiff(streams[3]->Data(), streams[3]->Length(), final_start, &final))
        return false;
    body->sections = {{element.diff, SECTION_HEAD},
                      {element.extra - element.diff, SECTION_DIFF},
                      {final.diff - element.extra, SECTION_EXTRA},
                      {final.extra - final.diff, SECTION_DIFF},
                      {total - final.extra, SECTION_EXTRA}};
    return true;
}

constexpr size_t kDiffPiece = size_t{2} << 20;

// Appends the body as one LZMA2 block.
bool CompressBody(const RawBody &body, uint32_t preset, bool extreme, unsigned threads, WriteStream *out)
{
    std::vector<Lzma2Section> sections;
    size_t position = 0;
    for (const auto &section : body.sections) {
        // Diff bytes are coded with a dictionary of 1 MiB, so cutting them into pieces of a few
        // MiB, compressed side by side, loses a few bytes per piece where it halves the time on
        // two cores (the extreme search over long runs of zeros is most of it). The pieces have a
        // fixed size, so that the patch is the same on every machine.
        const size_t piece = section.second == SECTION_DIFF ? kDiffPiece : section.first;
        for (size_t done = 0; done < section.first || done == 0; done += piece) {
            Lzma2Section s;
            s.data = body.bytes.Data() + position + done;
            s.length = std::min(piece, section.first - done);
            s.options = SectionOptions(section.second, preset, extreme);
            sections.push_back(s);
            if (section.first == 0)
                break;
        }
        position += section.first;
    }
    return WriteLzma2BlockSections(sections.data(), sections.size(), out, threads);
}

// What the candidates of one patch share, built once: the old file's suffix array (for new bytes
// outside the elements, and the plain candidate), and the old elements' programs linearised as
// an applier linearises them, with their suffix array (for the element diffs).
struct SharedIndexes {
    ByteDiffIndex old_file;
    WriteStream old_programs;
    ByteDiffIndex old_elements;
};

// The old side of the element diff: each old program nested into one set, linearised.
bool LinearOldPrograms(const std::vector<EnsembleElementPair> &elements, WriteStream *out)
{
    WriteStreamSet old_side;
    for (const EnsembleElementPair &element : elements) {
        WriteStreamSet streams;
        if (WriteEncodedProgram(*element.old_program, &streams) != PATCH_OK || !old_side.WriteSet(&streams))
            return false;
    }
    return old_side.CopyTo(out);
}

// Builds the indexes the elements need: the old programs and their suffix array.
bool IndexOldElements(const std::vector<EnsembleElementPair> &elements, SharedIndexes *indexes, std::string *error)
{
    if (!LinearOldPrograms(elements, &indexes->old_programs))
        return Fail(error, "out of memory for the encoded programs");
    return indexes->old_elements.Build(indexes->old_programs.Data(), indexes->old_programs.Length(), error);
}

// The body of a patch with the given elements, diffed against the shared indexes (old_elements
// built for these elements' old programs unless there are none; old_file built, or empty when
// the caller knows that the elements cover the new file: it is then built here if they do not
// after all).
bool BuildBody(const uint8_t *old_data, size_t old_length, const uint8_t *new_data, size_t new_length,
               const std::vector<EnsembleElementPair> &elements, const SharedIndexes &indexes,
               const ByteDiffMatching &element_matching, const std::function<void(uint64_t, uint64_t)> &progress,
               RawBody *body, std::string *error)
{
    WriteStream streams[kEnsembleBodyStreams];
    // Stream 0: the element list, all kinds first, then the ranges.
    WriteStream &list = streams[0];
    bool ok = list.WriteSizeVarint32(elements.size());
    for (const EnsembleElementPair &element : elements)
        ok = ok && list.WriteVarint32(static_cast<uint32_t>(element.kind));
    for (const EnsembleElementPair &element : elements)
        ok = ok && list.WriteVarint32(element.old_offset) && list.WriteVarint32(element.old_length);
    if (!ok)
        return Fail(error, "out of memory for the element list");

    // Stream 1: no transformation takes parameters, so predicted and corrected are the same.
    {
        WriteStreamSet parameters;
        for (size_t i = 0; i < elements.size(); ++i) {
            WriteStreamSet none;
            if (!parameters.WriteSet(&none))
                return Fail(error, "out of memory for the parameters");
        }
        WriteStream linear;
        ByteDiffIndex index;
        if (!parameters.CopyTo(&linear) || !index.Build(linear.Data(), linear.Length(), error) ||
            !CreateRawByteDiff(index, linear.Data(), linear.Length(), linear.Data(), linear.Length(), {}, &streams[1],
                               nullptr, error))
            return Fail(error, "out of memory for the parameters");
    }

    // Stream 2: old encoded programs -> new encoded programs. Stream 3's old input is built on
    // the way: the old file, then each new program assembled.
    WriteStream final_input;
    if (!final_input.Reserve(old_length) || !final_input.Write(old_data, old_length))
        return Fail(error, "out of memory for the final input");
    std::vector<ByteDiffHint> hints;
    size_t hinted = 0;
    {
        WriteStreamSet new_side;
        for (const EnsembleElementPair &element : elements) {
            WriteStreamSet new_streams;
            if (WriteEncodedProgram(*element.new_program, &new_streams) != PATCH_OK || !new_side.WriteSet(&new_streams))
                return Fail(error, "out of memory for the encoded programs");
            const size_t start = final_input.Length();
            if (AssembleEncodedProgram(element.new_program, &final_input) != PATCH_OK)
                return Fail(error, "a new element's program does not assemble");
            // An element assembled to the new file's bytes is copied by the final diff without
            // searching for it.
            const size_t assembled = final_input.Length() - start;
            if (assembled > 0 && assembled == element.new_length && element.new_offset <= new_length &&
                assembled <= new_length - element.new_offset &&
                std::memcmp(final_input.Data() + start, new_data + element.new_offset, assembled) == 0 &&
                (hints.empty() || hints.back().new_offset + hints.back().length <= element.new_offset)) {
                hints.push_back({element.new_offset, start, assembled});
                hinted += assembled;
            }
        }
        WriteStream new_linear;
        if (!new_side.CopyTo(&new_linear))
            return Fail(error, "out of memory for the encoded programs");
        // The shared old programs are those of the elements; without elements an applier
        // transforms an empty set.
        SharedIndexes none;
        if (elements.empty() && !IndexOldElements(elements, &none, error))
            return false;
        const SharedIndexes &old_side = elements.empty() ? none : indexes;
        const WriteStream &old_linear = old_side.old_programs;
        if (!CreateRawByteDiff(old_side.old_elements, old_linear.Data(), old_linear.Length(), new_linear.Data(),
                               new_linear.Length(), {}, &streams[2], nullptr, error, element_matching))
            return false;
    }
    if (final_input.Length() > UINT32_MAX)
        return Fail(error, "old file and new elements too large for a patch");

    // Stream 3: final input -> new file. New bytes outside the hinted elements are searched
    // for in the old file, the first part of the final input.
    {
        ByteDiffIndex own_index;
        const ByteDiffIndex *index = &indexes.old_file;
        if (hinted == new_length)
            index = &own_index; // nothing to search for
        else if (indexes.old_file.length() != old_length) {
            if (!own_index.Build(old_data, old_length, error))
                return false;
            index = &own_index;
        }
        if (!CreateRawByteDiff(*index, final_input.Data(), final_input.Length(), new_data, new_length, hints,
                               &streams[3], progress, error))
            return false;
    }
    body->final_input_size = static_cast<uint32_t>(final_input.Length());
    final_input.Release();

    // Four streams are all an applier reads; listing ten would only add empty lengths.
    const WriteStream *const body_streams[kEnsembleBodyStreams] = {&streams[0], &streams[1], &streams[2], &streams[3]};
    if (!WriteStreamSetOfCount(body_streams, kEnsembleBodyStreams, &body->bytes) || !SplitSections(body_streams, body))
        return Fail(error, "out of memory for the patch body");
    return true;
}

// How the element diffs of the candidates are matched. Encoded programs leave little for the
// cutting of isolated changes (it made the patches of a Debian corpus up to 3% larger), and
// whether shorter matches pay differs from pair to pair: on a 3.7 MB program they made the patch
// 30% smaller, on a 1.1 MB one 12% larger. Both are tried.
struct NamedMatching {
    const char *name;
    ByteDiffMatching matching;
};
const NamedMatching kElementMatchings[] = {{"matches of 9 bytes and more", {8, false}},
                                           {"matches of 7 bytes and more", {6, false}}};

// New files up to this size also get candidates with address-order numbering next to the
// aligned one.
constexpr size_t kAddressOrderLimit = 128u << 10;

// The patch header, then the body compressed with `preset` (extreme: the full strength).
bool WritePatch(const uint8_t *old_data, size_t old_length, const uint8_t *new_data, size_t new_length,
                const RawBody &body, uint32_t preset, bool extreme, unsigned threads, WriteStream *patch)
{
    return patch->WriteVarint32(kEnsembleMagic) && patch->WriteVarint32(kEnsembleVersion) &&
           patch->WriteVarint32(PatchChecksum(old_data, old_length)) &&
           patch->WriteVarint32(PatchChecksum(new_data, new_length)) && patch->WriteVarint32(body.final_input_size) &&
           CompressBody(body, preset, extreme, threads, patch);
}

bool CheckInputs(size_t old_length, size_t new_length, std::string *error)
{
    if (old_length > kMaxByteDiffInput || new_length > kMaxByteDiffInput)
        return Fail(error, "file too large for a patch (2 GiB at most)");
    return true;
}

} // namespace

bool CreateEnsemblePatchWithElements(const uint8_t *old_data, size_t old_length, const uint8_t *new_data,
                                     size_t new_length, const std::vector<EnsembleElementPair> &elements,
                                     WriteStream *patch, const EnsembleOptions &options, std::string *error)
{
    if (!CheckInputs(old_length, new_length, error))
        return false;
    if (elements.size() > UINT32_MAX)
        return Fail(error, "too many elements");
    for (const EnsembleElementPair &element : elements) {
        if (!IsExecutableType(static_cast<uint32_t>(element.kind)) || element.old_program == nullptr ||
            element.new_program == nullptr)
            return Fail(error, "invalid element");
        if (element.old_offset > old_length || element.old_length > old_length - element.old_offset)
            return Fail(error, "element outside the old file");
    }
    SharedIndexes indexes;
    RawBody body;
    if (!indexes.old_file.Build(old_data, old_length, error) || !IndexOldElements(elements, &indexes, error) ||
        !BuildBody(old_data, old_length, new_data, new_length, elements, indexes, kElementMatchings[0].matching,
                   options.progress, &body, error))
        return false;
    return WritePatch(old_data, old_length, new_data, new_length, body, options.preset, true, options.threads, patch) ||
           Fail(error, "could not compress the patch body");
}

namespace {

// One pair of executables, encoded: the old program as an applier computes it, the new one in
// both numberings (aligned may be null: not wanted, or it failed).
struct EncodedPair {
    ExecutableElement old_range, new_range;
    std::unique_ptr<EncodedProgram> old_program, address_order, aligned;
    bool ok = false;
};

// Encodes one pair. The old program is the applier's; the new one is disassembled once and
// encoded in address order, then renumbered after the old program and encoded again.
void EncodePair(const uint8_t *old_data, const uint8_t *new_data, bool align, EncodedPair *pair)
{
    const ExecutableElement &o = pair->old_range;
    const ExecutableElement &n = pair->new_range;
    std::unique_ptr<LabeledProgram> old_labeled, new_labeled;
    int old_kind = 0;
    // FindExecutables checked every range; a pair that still fails is left to the byte diff.
    if (EncodeExecutable(old_data + o.offset, o.length, &pair->old_program, &old_kind, &old_labeled) != PATCH_OK ||
        old_kind != o.kind || ParseDetectedExecutable(new_data + n.offset, n.length, &new_labeled) != PATCH_OK ||
        new_labeled->kind() != o.kind)
        return;
    // Trimming (ARM programs only) drops labels that the alignment needs: an ARM program is
    // disassembled a second time for it.
    std::unique_ptr<LabeledProgram> to_align;
    if (align && new_labeled->kind() == ELF_32_ARM &&
        ParseDetectedExecutable(new_data + n.offset, n.length, &to_align) != PATCH_OK)
        align = false;
    if (TrimAndEncodeProgram(new_labeled.get(), &pair->address_order) != PATCH_OK)
        return;
    pair->ok = true;
    if (!align)
        return;
    LabeledProgram *aligned = to_align ? to_align.get() : new_labeled.get();
    AlignLabels(*old_labeled, aligned);
    if (TrimAndEncodeProgram(aligned, &pair->aligned) != PATCH_OK)
        pair->aligned.reset();
}

// Whether two programs are written as the same bytes.
bool SamePrograms(const EncodedProgram &a, const EncodedProgram &b)
{
    WriteStream x, y;
    return WriteLinearEncodedProgram(a, &x) && WriteLinearEncodedProgram(b, &y) && x.Length() == y.Length() &&
           std::memcmp(x.Data(), y.Data(), x.Length()) == 0;
}

std::string Describe(const std::string &name, size_t raw, size_t compressed)
{
    return name + ": " + std::to_string(raw) + " body bytes, " + std::to_string(compressed) + " packed";
}

// Bodies up to this size (all candidates together) are compressed at full strength to choose:
// the sizes are then exact, and it takes milliseconds.
constexpr size_t kExactChoiceLimit = 256u << 10;
// The settings that estimate larger ones: fast, and they rank candidates as the full strength
// does wherever the difference matters.
constexpr uint32_t kEstimatePreset = 2;

} // namespace

bool CreateEnsemblePatch(const uint8_t *old_data, size_t old_length, const uint8_t *new_data, size_t new_length,
                         WriteStream *patch, const EnsembleOptions &options, std::string *error, size_t *element_count,
                         EnsembleChoice *choice)
{
    if (!CheckInputs(old_length, new_length, error))
        return false;
    const unsigned threads = options.threads > 0 ? options.threads : DefaultJobThreads();
    PhaseClock clock;

    // The elements: pairs of executables of one kind, each encoded on the old side as an applier
    // will, and on the new side in both numberings.
    std::vector<EncodedPair> pairs;
    if (options.find_elements && old_length > 0 && new_length > 0) {
        std::vector<ExecutableElement> old_found, new_found;
        RunJobs({[&]() { old_found = FindExecutables(old_data, old_length); },
                 [&]() { new_found = FindExecutables(new_data, new_length); }},
                threads);
        for (const auto &pair : PairElements(old_found, new_found)) {
            pairs.emplace_back();
            pairs.back().old_range = old_found[pair.first];
            pairs.back().new_range = new_found[pair.second];
        }
        std::vector<std::function<void()>> jobs;
        for (EncodedPair &pair : pairs)
            jobs.push_back([&, p = &pair]() { EncodePair(old_data, new_data, options.align_labels, p); });
        RunJobs(jobs, threads);
        clock.Report("found " + std::to_string(old_found.size()) + " old and " + std::to_string(new_found.size()) +
                     " new executables, encoded " + std::to_string(pairs.size()) + " pairs");
    }

    // The candidates' elements. Should the aligned numbering fail for one pair, that candidate
    // is dropped as a whole; it is also dropped when it numbers every label as address order does.
    std::vector<EnsembleElementPair> address_order, aligned;
    bool aligned_possible = options.align_labels, aligned_differs = false;
    for (EncodedPair &pair : pairs) {
        if (!pair.ok)
            continue;
        EnsembleElementPair element;
        element.kind = pair.old_range.kind;
        element.old_offset = pair.old_range.offset;
        element.old_length = pair.old_range.length;
        element.new_offset = pair.new_range.offset;
        element.new_length = pair.new_range.length;
        element.old_program = pair.old_program.get();
        element.new_program = pair.address_order.get();
        address_order.push_back(element);
        if (!pair.aligned) {
            aligned_possible = false;
            continue;
        }
        element.new_program = pair.aligned.get();
        aligned.push_back(element);
        aligned_differs = aligned_differs || !SamePrograms(*pair.address_order, *pair.aligned);
    }
    if (!aligned_possible || !aligned_differs)
        aligned.clear();

    struct Candidate {
        std::string name;
        const std::vector<EnsembleElementPair> *elements;
        bool aligned;
        ByteDiffMatching matching; // of the element diff
        RawBody body;
        WriteStream patch; // compressed, when the choice was exact
        size_t estimate = 0;
        bool ok = false;
        std::string error;
    };
    const std::vector<EnsembleElementPair> none;
    std::vector<Candidate> candidates;
    if (address_order.empty() || options.keep_smaller)
        candidates.push_back({"plain", &none, false, {}, {}, {}, 0, false, {}});
    // Address-order numbering only pays on small programs, where moved functions make the
    // aligned tables jump about; on every larger pair of a Debian corpus the aligned numbering
    // won by 2 to 38%, and the address-order diffs, matching badly, took the longest to make.
    const bool try_address_order = aligned.empty() || new_length <= kAddressOrderLimit;
    for (const NamedMatching &variant : kElementMatchings) {
        if (!address_order.empty() && try_address_order)
            candidates.push_back({std::string("elements, address order, ") + variant.name,
                                  &address_order,
                                  false,
                                  variant.matching,
                                  {},
                                  {},
                                  0,
                                  false,
                                  {}});
        if (!aligned.empty())
            candidates.push_back({std::string("elements, aligned labels, ") + variant.name,
                                  &aligned,
                                  true,
                                  variant.matching,
                                  {},
                                  {},
                                  0,
                                  false,
                                  {}});
    }

    // The shared indexes: the old file's when the plain candidate is made or the new elements
    // leave bytes uncovered, the old programs' when there are elements.
    SharedIndexes indexes;
    uint64_t covered = 0;
    for (const EnsembleElementPair &element : address_order)
        covered += element.new_length;
    const bool index_old_file = candidates.front().elements->empty() || covered < new_length;
    // Each job reports into its own slot: both may fail at once.
    std::string index_errors[2];
    bool indexed[2] = {true, true};
    {
        std::vector<std::function<void()>> jobs;
        if (index_old_file)
            jobs.push_back([&]() { indexed[0] = indexes.old_file.Build(old_data, old_length, &index_errors[0]); });
        if (!address_order.empty())
            jobs.push_back([&]() { indexed[1] = IndexOldElements(address_order, &indexes, &index_errors[1]); });
        RunJobs(jobs, threads);
    }
    for (int i = 0; i < 2; ++i) {
        if (!indexed[i])
            return Fail(error, index_errors[i].c_str());
    }
    clock.Report("indexed the old file and programs");

    // The bodies, side by side. Progress: the final diffs' matching, which is most of the time.
    std::mutex progress_lock;
    std::vector<uint64_t> progress_done(candidates.size(), 0), progress_total(candidates.size(), 0);
    std::vector<std::function<void()>> jobs;
    for (size_t i = 0; i < candidates.size(); ++i) {
        jobs.push_back([&, i]() {
            Candidate &c = candidates[i];
            std::function<void(uint64_t, uint64_t)> progress;
            if (options.progress) {
                progress = [&, i](uint64_t done, uint64_t total) {
                    std::lock_guard<std::mutex> guard(progress_lock);
                    progress_done[i] = done;
                    progress_total[i] = total;
                    uint64_t all_done = 0, all_total = 0;
                    for (size_t k = 0; k < candidates.size(); ++k) {
                        all_done += progress_done[k];
                        all_total += progress_total[k] > 0 ? progress_total[k] : new_length;
                    }
                    options.progress(all_done, all_total);
                };
            }
            c.ok = BuildBody(old_data, old_length, new_data, new_length, *c.elements, indexes, c.matching, progress,
                             &c.body, &c.error);
        });
    }
    RunJobs(jobs, threads);
    for (const Candidate &c : candidates) {
        if (!c.ok)
            return Fail(error, c.error.c_str());
    }
    indexes.old_file.Release();
    indexes.old_elements.Release();
    indexes.old_programs.Release();
    clock.Report("made " + std::to_string(candidates.size()) + " candidate bodies");

    // The choice.
    size_t total_raw = 0;
    for (const Candidate &c : candidates)
        total_raw += c.body.bytes.Length();
    const bool exact = total_raw <= kExactChoiceLimit || candidates.size() == 1;
    jobs.clear();
    for (Candidate &c : candidates) {
        jobs.push_back([&, p = &c]() {
            // Candidates side by side, one thread each; a lone one gets them all.
            const unsigned own_threads = candidates.size() == 1 ? threads : 1;
            const bool done = exact ? WritePatch(old_data, old_length, new_data, new_length, p->body, options.preset,
                                                 true, own_threads, &p->patch)
                                    : CompressBody(p->body, kEstimatePreset, false, 1, &p->patch);
            p->estimate = done ? p->patch.Length() : SIZE_MAX;
            if (!exact)
                p->patch.Release();
        });
    }
    if (candidates.size() > 1 || exact)
        RunJobs(jobs, threads);
    size_t best = 0;
    for (size_t i = 0; i < candidates.size(); ++i) {
        Log(LOG_INFO, "make-patch: candidate " +
                          Describe(candidates[i].name, candidates[i].body.bytes.Length(), candidates[i].estimate) +
                          (exact ? "" : " (estimated)"));
        if (candidates[i].estimate < candidates[best].estimate)
            best = i;
    }
    if (candidates[best].estimate == SIZE_MAX)
        return Fail(error, "could not compress the patch body");
    clock.Report(std::string(exact ? "compressed" : "estimated") + " the candidates, chose " + candidates[best].name);

    Candidate &winner = candidates[best];
    if (!exact) {
        if (!WritePatch(old_data, old_length, new_data, new_length, winner.body, options.preset, true, threads,
                        &winner.patch))
            return Fail(error, "could not compress the patch body");
        clock.Report("compressed the patch body: " + std::to_string(winner.patch.Length()) + " bytes");
    }

    EnsembleChoice chosen;
    chosen.element_count = winner.elements->size();
    chosen.aligned_labels = winner.aligned;
    chosen.candidates = candidates.size();
    chosen.estimated = !exact;
    if (element_count != nullptr)
        *element_count = chosen.element_count;
    if (choice != nullptr)
        *choice = chosen;
    return patch->AppendAndRelease(&winner.patch) || Fail(error, "out of memory");
}

} // namespace vtpatch
