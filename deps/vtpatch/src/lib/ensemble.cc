#include "lib/ensemble.h"

#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "lib/background_task.h"
#include "lib/bytediff.h"
#include "lib/checksum.h"
#include "lib/encoded_program.h"
#include "lib/executable_encoding.h"
#include "lib/executable_type.h"
#include "lib/flat_vector.h"
#include "lib/logging.h"
#include "lib/lzma2_block.h"
#include "lib/mapped_file.h"
#include "lib/output_file.h"
#include "lib/program_streams.h"
#include "lib/streams.h"
#include "lib/vtpatch.h"

namespace vtpatch {

namespace {

// The patchers of one application, in element order. Owns them.
class PatcherList {
public:
    PatcherList() = default;
    ~PatcherList()
    {
        for (size_t i = 0; i < patchers_.size(); ++i)
            delete patchers_[i];
    }
    PatcherList(const PatcherList &) = delete;
    PatcherList &operator=(const PatcherList &) = delete;

    bool Reserve(size_t count) { return patchers_.Reserve(count); }
    bool Add(PatcherX86_32 *patcher)
    {
        if (patcher == nullptr)
            return false;
        if (!patchers_.Append(patcher)) {
            delete patcher;
            return false;
        }
        return true;
    }
    size_t size() const { return patchers_.size(); }
    PatcherX86_32 *operator[](size_t index) const { return patchers_[index]; }

private:
    FlatVector<PatcherX86_32 *, 16> patchers_;
};

// Applies the byte diff at *diff to the linearised `source` set, giving the corrected bytes in
// *storage and a set viewing them in *corrected. Used for the parameters and for the elements.
PatchStatus CorrectSet(WriteStreamSet *source, ReadStream *diff, WriteStream *storage, ReadStreamSet *corrected)
{
    WriteStream linear;
    if (!source->CopyTo(&linear))
        return PATCH_STREAM_ERROR;
    if (!ApplyByteDiff(ReadStream(linear), diff, storage, false))
        return PATCH_DIFF_FAILED;
    linear.Release();
    if (!corrected->Parse(storage->Data(), storage->Length()))
        return PATCH_STREAM_ERROR;
    return PATCH_OK;
}

// The assembled new elements follow the old file in the final input. The header predicts the
// final input's size, but a hostile patch could predict 4 GiB from a few bytes; the reservation
// is limited to what the corrected elements could assemble to (an op byte yields at most 4 image
// bytes plus 8 table bytes), and anything beyond grows the buffer as usual.
size_t ElementsReservation(uint32_t predicted, size_t old_length, size_t elements_length)
{
    const size_t limit = elements_length > (SIZE_MAX - 4096) / 16 ? SIZE_MAX : 16 * elements_length + 4096;
    const size_t wanted = predicted > old_length ? predicted - old_length : 0;
    return wanted < limit ? wanted : limit;
}

// One diff stream of the body: applied while it is decoded when it is a raw-layout diff and
// its old bytes are known by then (`streamed`), else its bytes kept for ApplyByteDiff.
struct BodyDiff {
    bool streamed = false;
    StreamedPayload payload;
    WriteStream buffered;
};

// Reads one diff stream of `length` bytes from the block. With `old`, a raw diff is applied
// into *output as it is decoded; without, a raw diff's bytes are placed in *output to be added
// to the old bytes later (Complete). Other methods are kept whole for ApplyByteDiff. Writes no
// record (see StreamedPayload). PATCH_STREAM_ERROR when a buffer cannot be allocated, else
// PATCH_OK, also when the data fails: the caller finishes the block and reports that first.
PatchStatus ReadBodyDiff(Lzma2BlockReader *reader, uint32_t length, const ByteDiffOld *old, WriteStream *output,
                         BodyDiff *diff)
{
    Lzma2BlockRange range(reader, length);
    uint8_t method = 0;
    uint32_t new_size = 0;
    if (!range.Read(&method, 1))
        return PATCH_OK; // an empty buffered stream: the diff fails for want of a method
    if (method == BYTE_DIFF_RAW && range.ReadVarint32(&new_size)) {
        diff->streamed = true;
        diff->payload.Decode(&range, old, output, new_size);
    } else {
        // Methods 1 and 2 hold nested LZMA2 blocks, which ApplyByteDiff decodes itself. An
        // unknown method, or a raw diff whose new size does not parse, fails in ApplyByteDiff's
        // words from the method byte alone.
        if (!diff->buffered.Write(&method, 1))
            return PATCH_STREAM_ERROR;
        if ((method == BYTE_DIFF_LZMA2_BLOCKS || method == BYTE_DIFF_LZMA2_PAYLOAD) &&
            !range.ReadInto(range.Remaining(), &diff->buffered) && diff->buffered.Failed())
            return PATCH_STREAM_ERROR;
    }
    // Bytes of the stream after the diff are not part of it; the next stream starts after them.
    range.Skip(range.Remaining());
    return PATCH_OK;
}

// Finishes a diff read by ReadBodyDiff, once the block is known to be sound: the old bytes
// must be the ones given there, if any.
bool CompleteBodyDiff(BodyDiff *diff, const ByteDiffOld &old, WriteStream *output)
{
    if (diff->streamed)
        return diff->payload.Complete(old, output);
    ReadStream bytes(diff->buffered);
    const bool applied = ApplyByteDiff(old, &bytes, output, false);
    diff->buffered.Release();
    return applied;
}

// Everything before the old elements are transformed: the element list read, the patchers made
// and the parameters predicted and corrected, into *parameter_storage, which *parameters views.
// Returns the status of the first step that failed.
PatchStatus PrepareElements(const WriteStream &element_list_bytes, const WriteStream &parameter_diff,
                            const uint8_t *old_start, size_t old_length, PatcherList *patchers,
                            WriteStream *parameter_storage, ReadStreamSet *parameters)
{
    ReadStream element_list(element_list_bytes);
    uint32_t count = 0;
    if (!element_list.ReadVarint32(&count) || count > element_list.Remaining())
        return PATCH_BAD_HEADER;
    if (!patchers->Reserve(count))
        return PATCH_STREAM_ERROR;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t kind = 0;
        if (!element_list.ReadVarint32(&kind) || !IsExecutableType(kind))
            return PATCH_BAD_HEADER;
        if (!patchers->Add(new (std::nothrow) PatcherX86_32(old_start, old_length)))
            return PATCH_STREAM_ERROR;
    }
    for (size_t i = 0; i < patchers->size(); ++i) {
        const PatchStatus status = (*patchers)[i]->ReadElementRange(&element_list);
        if (status != PATCH_OK)
            return status;
    }
    if (!element_list.IsConsumed())
        return PATCH_BAD_HEADER;

    WriteStreamSet predicted;
    for (size_t i = 0; i < patchers->size(); ++i) {
        WriteStreamSet element_parameters;
        const PatchStatus status = (*patchers)[i]->PredictParameters(&element_parameters);
        if (status != PATCH_OK)
            return status;
        if (!predicted.WriteSet(&element_parameters))
            return PATCH_STREAM_ERROR;
    }
    ReadStream diff(parameter_diff);
    return CorrectSet(&predicted, &diff, parameter_storage, parameters);
}

// The old elements transformed down with their corrected parameters, nested into one set and
// linearised into *transformed_linear for the element diff. Touches nothing but the old file,
// the patchers, the parameters and its output, so it can run beside the body's decoding.
// Returns the status of the first step that failed.
PatchStatus TransformElements(const PatcherList &patchers, ReadStreamSet *parameters, WriteStream *transformed_linear)
{
    std::vector<std::unique_ptr<ProgramStreams>> transformed;
    std::vector<const ProgramStreams *> views;
    try {
        transformed.reserve(patchers.size());
        views.reserve(patchers.size());
    } catch (const std::bad_alloc &) {
        return PATCH_STREAM_ERROR;
    }
    for (size_t i = 0; i < patchers.size(); ++i) {
        ReadStreamSet element_parameters;
        if (!parameters->ReadSet(&element_parameters))
            return PATCH_STREAM_ERROR;
        std::unique_ptr<ProgramStreams> element_transformed;
        const PatchStatus status = patchers[i]->TransformElement(&element_parameters, &element_transformed);
        if (status != PATCH_OK)
            return status;
        if (!element_parameters.IsConsumed())
            return PATCH_STREAM_NOT_CONSUMED;
        views.push_back(element_transformed.get());
        transformed.push_back(std::move(element_transformed));
    }
    if (!parameters->IsConsumed())
        return PATCH_STREAM_NOT_CONSUMED;
    return WriteLinearProgramSet(views.data(), views.size(), transformed_linear) ? PATCH_OK : PATCH_STREAM_ERROR;
}

// The final input's elements, reformed from the corrected elements (`length` bytes at
// `corrected`) and appended to *assembled. Returns the status of the first step that failed.
PatchStatus ReformElements(const PatcherList &patchers, const uint8_t *corrected, size_t length,
                           uint32_t final_input_size, size_t old_length, WriteStream *assembled)
{
    ReadStreamSet elements;
    if (!elements.Parse(corrected, length))
        return PATCH_STREAM_ERROR;
    if (patchers.size() > 0) {
        const size_t reservation = ElementsReservation(final_input_size, old_length, length);
        if (!assembled->Reserve(reservation))
            return PATCH_STREAM_ERROR;
        // Filled whole when the header is honest; a hostile header gets no more memory made
        // present than the old file's size.
        assembled->Prefault(reservation < old_length ? reservation : old_length);
    }
    for (size_t i = 0; i < patchers.size(); ++i) {
        ReadStreamSet element;
        if (!elements.ReadSet(&element))
            return PATCH_STREAM_ERROR;
        const PatchStatus status = patchers[i]->ReformElement(&element, assembled);
        if (status != PATCH_OK)
            return status;
        if (!element.IsConsumed())
            return PATCH_STREAM_NOT_CONSUMED;
    }
    return elements.IsConsumed() ? PATCH_OK : PATCH_STREAM_NOT_CONSUMED;
}

// A step of the application run as a job of its own (BackgroundTask): `work` returns its
// status, and the records it writes are held until the caller knows whether they may go out.
template <typename Work> struct HeldJob {
    explicit HeldJob(Work step) : work(step) {}
    void operator()()
    {
        records.emplace();
        status = work();
        records->Stop();
    }

    Work work;
    PatchStatus status = PATCH_OK;
    std::optional<LogHold> records; // made on the thread that runs the job
};

// The header of the body's stream set: PATCH_OK and the streams' lengths, or PATCH_BAD_HEADER.
PatchStatus ReadBodyHeader(Lzma2BlockRange *set, uint32_t (&lengths)[ReadStreamSet::kMaxStreams])
{
    uint32_t magic = 0;
    size_t magic_bytes = 0;
    uint32_t count = 0;
    // The first three bytes of the magic carry the continuation bit in any accepted encoding.
    if (!set->ReadVarint32(&magic, &magic_bytes) || magic != kStreamSetMagic || magic_bytes < 4 ||
        !set->ReadVarint32(&count) || count > ReadStreamSet::kMaxStreams)
        return PATCH_BAD_HEADER;
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (!set->ReadVarint32(&lengths[i]))
            return PATCH_BAD_HEADER;
        total += lengths[i];
    }
    // A set that does not parse, or has fewer than four streams, is an unparsed set, whose
    // empty element list has no count.
    if (total != set->Remaining() || count < kEnsembleBodyStreams)
        return PATCH_BAD_HEADER;
    return PATCH_OK;
}

} // namespace

PatchStatus ReadEnsembleHeader(ReadStream *patch, EnsembleHeader *header)
{
    uint32_t value = 0;
    if (!patch->ReadVarint32(&value) || value != kEnsembleMagic)
        return PATCH_BAD_MAGIC;
    if (!patch->ReadVarint32(&value) || value != kEnsembleVersion)
        return PATCH_BAD_VERSION;
    if (!patch->ReadVarint32(&header->source_checksum) || !patch->ReadVarint32(&header->target_checksum) ||
        !patch->ReadVarint32(&header->final_input_size))
        return PATCH_BAD_HEADER;
    return PATCH_OK;
}

namespace {

// ApplyEnsemblePatch, with `old_file` the mapping that `old` views, if it is one: once the old
// elements are transformed, the pages of their bytes leave the process's memory (the final diff
// rarely reads them again, and they come back from the file where it does), so that they do not
// add to the peak beside the new bytes. Without `check_target` the new bytes' checksum is left
// to the caller.
PatchStatus ApplyPatch(const ReadStream &old, const MappedFile *old_file, ReadStream *patch, WriteStream *new_bytes,
                       bool check_target)
{
    EnsembleHeader header;
    PatchStatus status = ReadEnsembleHeader(patch, &header);
    if (status != PATCH_OK)
        return status;
    const uint8_t *old_start = old.Position();
    const size_t old_length = old.Remaining();

    // The body is decoded once, from start to end, and each part is used as it arrives, with the
    // work split over two threads: the old elements are transformed on a second thread as soon
    // as the element list and the parameters are known, while this thread checksums the old file
    // and decodes the element diff; the corrected elements are then assembled there while this
    // thread decodes the final diff. Decoded diffs wait in their outputs until their old bytes
    // are there. The outcome is that of doing it all in order: a mismatch of the old file is
    // reported before anything of the body, a fault anywhere in the LZMA2 data alone (status 20),
    // as if the body had been decoded whole first; then the first failure in the order of the
    // steps.
    PatcherList patchers;
    WriteStream element_storage; // the corrected elements
    BodyDiff element_diff, final_diff;
    size_t transformed_length = 0;
    WriteStream assembled; // the final input's elements
    bool reforming = false;
    {
        // Records of the work done ahead of those two checks wait until both have passed.
        LogHold held_records;
        Lzma2BlockReader reader;
        const bool begun = reader.Begin(*patch);
        Lzma2BlockRange set(&reader, begun ? reader.Length() : 0);
        uint32_t lengths[ReadStreamSet::kMaxStreams] = {};
        status = begun ? ReadBodyHeader(&set, lengths) : PATCH_STREAM_ERROR;
        WriteStream element_list, parameter_diff;
        const bool read =
            status == PATCH_OK && set.ReadInto(lengths[0], &element_list) && set.ReadInto(lengths[1], &parameter_diff);
        if (status == PATCH_OK && (element_list.Failed() || parameter_diff.Failed()))
            status = PATCH_STREAM_ERROR;
        WriteStream parameter_storage;
        ReadStreamSet parameters;
        if (read && status == PATCH_OK)
            status = PrepareElements(element_list, parameter_diff, old_start, old_length, &patchers, &parameter_storage,
                                     &parameters);
        const bool has_elements = patchers.size() > 0;

        // Disassembling and encoding the old elements and decoding the diffs are the two largest
        // parts of the work and need nothing of each other: they run side by side.
        WriteStream transformed;
        HeldJob transform([&] { return TransformElements(patchers, &parameters, &transformed); });
        BackgroundTask transform_task;
        const bool transforming = read && status == PATCH_OK;
        if (transforming)
            transform_task.Start(transform);
        if (PatchChecksum(old_start, old_length) != header.source_checksum)
            return PATCH_CRC_MISMATCH;
        if (!begun) {
            held_records.Emit();
            return PATCH_STREAM_ERROR;
        }
        PatchStatus decoded = PATCH_OK;
        if (transforming)
            decoded = ReadBodyDiff(&reader, lengths[2], nullptr, &element_storage, &element_diff);
        // The final diff is decoded only once the transformed elements are added and gone:
        // the new bytes beside them and the transformation's tables would raise the peak.
        transform_task.Wait();
        if (old_file != nullptr && transform.status == PATCH_OK) {
            for (size_t i = 0; i < patchers.size(); ++i)
                old_file->ReleasePages(patchers[i]->element_offset(), patchers[i]->element_length());
        }
        transformed_length = transformed.Length();
        if (transforming && transform.status == PATCH_OK && element_diff.streamed) {
            element_diff.payload.AddOldBytes(ByteDiffOld(transformed.Data(), transformed_length), &element_storage);
            if (element_diff.payload.OldBytesAdded())
                transformed.Release();
        }
        // The corrected elements are there unless the element diff turns out to be unsound:
        // they are assembled on the second thread while this one decodes the final diff.
        size_t corrected_length = 0;
        HeldJob reform([&] {
            return ReformElements(patchers, element_storage.Data(), corrected_length, header.final_input_size,
                                  old_length, &assembled);
        });
        BackgroundTask reform_task;
        reforming = transforming && transform.status == PATCH_OK && decoded == PATCH_OK && has_elements &&
                    element_diff.payload.OldBytesAdded();
        if (reforming) {
            corrected_length = static_cast<size_t>(element_diff.payload.OutputLength());
            reform_task.Start(reform);
        }
        if (transforming && decoded == PATCH_OK) {
            // The final diff's old input is the old file alone when there are no elements;
            // otherwise the assembled elements follow it, and the old bytes are added later.
            const ByteDiffOld old_alone(old_start, old_length);
            decoded = ReadBodyDiff(&reader, lengths[3], has_elements ? nullptr : &old_alone, new_bytes, &final_diff);
        }
        reform_task.Wait();
        if (status == PATCH_OK)
            status = transform.status;
        if (status == PATCH_OK)
            status = decoded;
        held_records.Stop();
        if (!reader.Finish(patch))
            return PATCH_STREAM_ERROR;
        held_records.Emit();
        if (transform.records)
            transform.records->Emit();
        if (status != PATCH_OK)
            return status;
        if (!read)
            return PATCH_STREAM_ERROR;

        // Corrected elements: the element diff applied to the transformed old elements.
        const ByteDiffOld transformed_old(transformed.Data(), transformed_length);
        if (!CompleteBodyDiff(&element_diff, transformed_old, &element_storage))
            return PATCH_DIFF_FAILED;
        if (reforming) {
            reform.records->Emit();
            status = reform.status;
        }
    }
    // Final input: the old file, read in place, followed by each element reformed from its
    // corrected encoded form. Without elements it is the old file alone.
    if (!reforming)
        status = ReformElements(patchers, element_storage.Data(), element_storage.Length(), header.final_input_size,
                                old_length, &assembled);
    if (status != PATCH_OK)
        return status;
    element_storage.Release();

    const ByteDiffOld final_old(old_start, old_length, assembled.Data(), assembled.Length());
    if (!CompleteBodyDiff(&final_diff, final_old, new_bytes))
        return PATCH_DIFF_FAILED;
    if (check_target && PatchChecksum(new_bytes->Data(), new_bytes->Length()) != header.target_checksum)
        return PATCH_CRC_MISMATCH;
    return PATCH_OK;
}

} // namespace

PatchStatus ApplyEnsemblePatch(const ReadStream &old, ReadStream *patch, WriteStream *new_bytes)
{
    return ApplyPatch(old, nullptr, patch, new_bytes, true);
}

PatchStatus PatcherX86_32::ReadElementRange(ReadStream *element_list)
{
    if (!element_list->ReadVarint32(&element_offset_) || !element_list->ReadVarint32(&element_length_))
        return PATCH_BAD_ELEMENT;
    if (element_offset_ > old_length_ || element_length_ > old_length_ - element_offset_)
        return PATCH_BAD_ELEMENT;
    return PATCH_OK;
}

PatchStatus PatcherX86_32::PredictParameters(WriteStreamSet *)
{
    return PATCH_OK;
}

PatchStatus PatcherX86_32::TransformElement(ReadStreamSet *parameters, std::unique_ptr<ProgramStreams> *transformed)
{
    if (!parameters->IsConsumed())
        return PATCH_DIFF_FAILED; // this transformation takes no parameters
    return EncodeExecutableStreams(old_start_ + element_offset_, element_length_, transformed);
}

PatchStatus PatcherX86_32::ReformElement(ReadStreamSet *element, WriteStream *final_input)
{
    // Read only to be assembled, while the element's bytes stay where they are.
    std::unique_ptr<EncodedProgram> program;
    const PatchStatus status = ReadEncodedProgramInPlace(element, &program);
    if (status != PATCH_OK)
        return status;
    return AssembleEncodedProgram(program.get(), final_input);
}

int ApplyEnsemblePatchToFiles(const std::string &old_path, const std::string &patch_path, const std::string &new_path)
{
    WriteStream new_bytes;
    EnsembleHeader header;
    {
        MappedFile patch_file(patch_path);
        if (!patch_file.valid())
            return PATCH_READ_ERROR;
        ReadStream patch(patch_file.data(), patch_file.length());
        const PatchStatus status = ReadEnsembleHeader(&patch, &header);
        if (status != PATCH_OK)
            return status;
        MappedFile old_file(old_path);
        if (!old_file.valid())
            return PATCH_OLD_FILE_ERROR;
        patch.Init(patch_file.data(), patch_file.length());
        const PatchStatus applied =
            ApplyPatch(ReadStream(old_file.data(), old_file.length()), &old_file, &patch, &new_bytes, false);
        if (applied != PATCH_OK)
            return applied;
    } // both mappings are closed before the new file is written

    // The new bytes are written under a temporary name while their checksum is computed, and
    // replace the target only when it matched.
    uint32_t checksum = 0;
    auto check = [&] { checksum = PatchChecksum(new_bytes.Data(), new_bytes.Length()); };
    OutputFile output(new_path);
    {
        BackgroundTask checking;
        checking.Start(check);
        output.Write(new_bytes.Data(), new_bytes.Length());
    }
    if (checksum != header.target_checksum)
        return PATCH_CRC_MISMATCH;
    return output.Commit() ? PATCH_OK : PATCH_OLD_FILE_ERROR;
}

} // namespace vtpatch
