/*
 * Writes encoded programs and groups of streams in the linearised stream-set form. That form is a
 * header of varints (magic, stream count and each stream's length) followed by the streams' bytes
 * in the same order.
 */
#include "create/program_writer.h"

#include "lib/encoded_program.h"
#include "lib/streams.h"

namespace vtpatch {

bool WriteLinearEncodedProgram(const EncodedProgram &program, WriteStream *out)
{
    WriteStreamSet streams;
    return WriteEncodedProgram(program, &streams) == PATCH_OK && streams.CopyTo(out);
}

bool WriteStreamSetOfCount(const WriteStream *const *streams, size_t count, WriteStream *out)
{
    if (count > ReadStreamSet::kMaxStreams)
        return false;
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        // Every length must fit in a varint32, and a failed input stream fails the whole set
        // before anything reaches out.
        if (streams[i]->Failed() || streams[i]->Length() > UINT32_MAX)
            return false;
        total += streams[i]->Length();
    }
    WriteStream header;
    // The magic is written as its four-byte varint, which is also its minimal encoding.
    bool ok = header.WriteVarint32(kStreamSetMagic) && header.WriteSizeVarint32(count);
    for (size_t i = 0; ok && i < count; ++i)
        ok = header.WriteSizeVarint32(streams[i]->Length());
    // One reservation for the header and all stream bytes, so the writes that follow do not grow
    // out again.
    ok = ok && out->Reserve(header.Length() + total) && out->Write(header.Data(), header.Length());
    for (size_t i = 0; ok && i < count; ++i)
        ok = out->Write(streams[i]->Data(), streams[i]->Length());
    return ok;
}

} // namespace vtpatch
