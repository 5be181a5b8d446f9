// Reading and writing encoded programs from and to stream sets.
#include "lib/encoded_program.h"

#include <cstdint>

#include "lib/streams.h"

namespace vtpatch {

namespace {

// Stream indices of a written program.
enum ProgramStream : size_t {
    // These indices fix which stream of the set holds each table, and the reader uses the same
    // ones, so changing one changes the patch format. Stream 0 carries two fields, the image base
    // and then the origins vector, so their relative order matters.
    kBaseAndOrigins = 0,
    kOps = 1,
    kCopyBytes = 2,
    kAbs32Ix = 3,
    kRel32Ix = 4,
    kAbs32Rvas = 5,
    kRel32Rvas = 6,
    kCopyCounts = 7,
};

bool WriteCount(WriteStream *stream, size_t count)
{
    // Counts above 2^32 - 1 would end the process inside WriteSizeVarint32; refuse them instead.
    return count <= UINT32_MAX && stream->WriteSizeVarint32(count);
}

bool WriteVector(WriteStream *stream, const U32Vector &values)
{
    // A table that ran out of memory while being filled would otherwise be written short and
    // silently misassemble.
    if (values.failed() || !WriteCount(stream, values.size()))
        return false;
    for (size_t i = 0; i < values.size(); ++i) {
        if (!stream->WriteVarint32(values[i]))
            return false;
    }
    return true;
}

// Tables sorted by address give small deltas, and gaps filled by EndLabels give zeros. Example:
// 100, 120, 90 is written as 100, 20, 0xFFFFFFE2, since 90 - 120 wraps modulo 2^32.
bool WriteDeltaVector(WriteStream *stream, const U32Vector &values)
{
    if (values.failed() || !WriteCount(stream, values.size()))
        return false;
    uint32_t previous = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        if (!stream->WriteVarint32(values[i] - previous))
            return false;
        previous = values[i];
    }
    return true;
}

// Every varint takes at least one byte, so a count above the bytes left is false at once,
// before anything is allocated for it.
bool ReadCount(ReadStream *stream, uint32_t *count)
{
    return stream->ReadVarint32(count) && *count <= stream->Remaining();
}

bool ReadVector(ReadStream *stream, U32Vector *values)
{
    uint32_t count = 0;
    // The count is already bounded by the bytes left, so this reservation is at most about the
    // stream's size. The loop then appends without regrowing.
    if (!ReadCount(stream, &count) || !values->Reserve(count))
        return false;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t value = 0;
        if (!stream->ReadVarint32(&value) || !values->Append(value))
            return false;
    }
    return true;
}

bool ReadDeltaVector(ReadStream *stream, U32Vector *values)
{
    uint32_t count = 0;
    if (!ReadCount(stream, &count) || !values->Reserve(count))
        return false;
    // Unsigned addition wraps modulo 2^32, undoing the subtraction in WriteDeltaVector exactly.
    // Example: 100 + 20 + 0xFFFFFFE2 gives 90.
    uint32_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t delta = 0;
        if (!stream->ReadVarint32(&delta))
            return false;
        sum += delta;
        if (!values->Append(sum))
            return false;
    }
    return true;
}

bool ReadBytes(ReadStream *stream, ByteVector *bytes)
{
    uint32_t count = 0;
    // Resize zero-fills the table before Read overwrites it. With a count of 0 no read is made.
    if (!ReadCount(stream, &count) || !bytes->Reserve(count) || !bytes->Resize(count, 0))
        return false;
    return count == 0 || stream->Read(bytes->data(), count);
}

// The copy bytes left where they are: a count, then that many bytes, skipped. An empty run is
// viewed as a non-null pointer too, so that the program knows it borrows.
bool ViewBytes(ReadStream *stream, const uint8_t **bytes, size_t *length)
{
    uint32_t count = 0;
    if (!ReadCount(stream, &count))
        return false;
    static const uint8_t kNothing = 0;
    *bytes = count > 0 ? stream->Position() : &kNothing;
    *length = count;
    return stream->Skip(count);
}

} // namespace

PatchStatus WriteEncodedProgram(const EncodedProgram &program, WriteStreamSet *streams)
{
    // Nothing is written then, so the streams keep only what they held before.
    if (program.failed())
        return PATCH_STREAM_ERROR;

    // The && chain stops at the first failed write, which can leave earlier streams appended to.
    // The image base must go into stream 0 before the origins, because the reader takes them in
    // that order.
    const bool ok = streams->stream(kBaseAndOrigins).WriteVarint32(static_cast<uint32_t>(program.image_base())) &&
                    WriteDeltaVector(&streams->stream(kAbs32Rvas), program.abs32_rvas()) &&
                    WriteDeltaVector(&streams->stream(kRel32Rvas), program.rel32_rvas()) &&
                    WriteVector(&streams->stream(kBaseAndOrigins), program.origins()) &&
                    WriteVector(&streams->stream(kOps), program.ops()) &&
                    WriteVector(&streams->stream(kCopyCounts), program.copy_counts()) &&
                    WriteCount(&streams->stream(kCopyBytes), program.copy_bytes_size()) &&
                    streams->stream(kCopyBytes).Write(program.copy_bytes_data(), program.copy_bytes_size()) &&
                    WriteVector(&streams->stream(kAbs32Ix), program.abs32_ix()) &&
                    WriteVector(&streams->stream(kRel32Ix), program.rel32_ix());
    return ok ? PATCH_OK : PATCH_STREAM_ERROR;
}

PatchStatus ReadEncodedProgram(ReadStreamSet *streams, std::unique_ptr<EncodedProgram> *output)
{
    return ReadEncodedProgramFrom(streams, false, output);
}

PatchStatus ReadEncodedProgramInPlace(ReadStreamSet *streams, std::unique_ptr<EncodedProgram> *output)
{
    return ReadEncodedProgramFrom(streams, true, output);
}

PatchStatus ReadEncodedProgramFrom(ReadStreamSet *streams, bool in_place, std::unique_ptr<EncodedProgram> *output)
{
    // The consumption check below indexes all nine streams, so a smaller set is refused before
    // anything is allocated.
    if (streams->Count() < kEncodedProgramStreams)
        return PATCH_READ_PROGRAM_ERROR;
    // Allocation failure is reported as a read error rather than thrown.
    std::unique_ptr<EncodedProgram> program(new (std::nothrow) EncodedProgram);
    if (!program)
        return PATCH_READ_PROGRAM_ERROR;
    // This is a local because ReadVarint32 fills a uint32_t while image_base_ is 64 bits wide. It
    // is stored only once every check has passed.
    uint32_t image_base = 0;
    // The order of the reads mirrors the writer's, which matters for stream 0. A borrowed
    // copy-byte view points into stream 2's bytes.
    const bool ok =
        streams->stream(kBaseAndOrigins).ReadVarint32(&image_base) &&
        ReadDeltaVector(&streams->stream(kAbs32Rvas), &program->abs32_rvas_) &&
        ReadDeltaVector(&streams->stream(kRel32Rvas), &program->rel32_rvas_) &&
        ReadVector(&streams->stream(kBaseAndOrigins), &program->origins_) &&
        ReadVector(&streams->stream(kOps), &program->ops_) &&
        ReadVector(&streams->stream(kCopyCounts), &program->copy_counts_) &&
        (in_place ? ViewBytes(&streams->stream(kCopyBytes), &program->borrowed_bytes_, &program->borrowed_length_)
                  : ReadBytes(&streams->stream(kCopyBytes), &program->copy_bytes_)) &&
        ReadVector(&streams->stream(kAbs32Ix), &program->abs32_ix_) &&
        ReadVector(&streams->stream(kRel32Ix), &program->rel32_ix_);
    if (!ok)
        return PATCH_READ_PROGRAM_ERROR;
    // Trailing bytes in any stream are rejected, and so is any content in stream 8, which the
    // writer leaves empty.
    for (size_t i = 0; i < kEncodedProgramStreams; ++i) {
        if (!streams->stream(i).IsConsumed())
            return PATCH_READ_PROGRAM_ERROR;
    }
    // On every earlier return the unique_ptr frees the partial program and *output is left
    // untouched.
    program->image_base_ = image_base;
    *output = std::move(program);
    return PATCH_OK;
}

} // namespace vtpatch
