#include "broker/gzip_stream.hpp"

#include <cstring>

namespace quenlor::broker {

namespace {

constexpr int gzipOnly = 16 + MAX_WBITS;

Error cause(const char* text) {
  return Error{ErrorKind::broker, text};
}

}  // namespace

GzipStream::GzipStream() : output_(std::make_unique<char[]>(pieceSize)) {
  ready_ = inflateInit2(&stream_, gzipOnly) == Z_OK;
  if (ready_) inflateGetHeader(&stream_, &header_);
}

GzipStream::~GzipStream() {
  if (ready_) inflateEnd(&stream_);
}

Expected<std::size_t> GzipStream::feed(std::string_view piece, BodySink& out) {
  if (!ready_) return cause("gzip: out of memory");
  std::size_t handedOn = 0;
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  stream_.avail_in = static_cast<uInt>(piece.size());
  // A full output buffer may leave inflate holding more, even once the input is used up.
  bool outputFull = false;
  while (stream_.avail_in > 0 || (outputFull && inMember_)) {
    if (!inMember_) {
      // Bytes after a member's end must begin another member.
      if (inflateReset(&stream_) != Z_OK || inflateGetHeader(&stream_, &header_) != Z_OK)
        return cause("gzip: out of memory");
      inMember_ = true;
    }
    stream_.next_out = reinterpret_cast<Bytef*>(output_.get());
    stream_.avail_out = static_cast<uInt>(pieceSize);
    const int code = inflate(&stream_, Z_NO_FLUSH);
    const std::size_t produced = pieceSize - stream_.avail_out;
    outputFull = stream_.avail_out == 0;
    if (produced > 0) {
      out.consume(std::string_view(output_.get(), produced));
      handedOn += produced;
    }
    switch (code) {
      case Z_OK:
      case Z_BUF_ERROR:  // no progress without more input or room: nothing is wrong yet
        break;
      case Z_STREAM_END:
        inMember_ = false;
        break;
      case Z_MEM_ERROR:
        return cause("gzip: out of memory");
      default:  // Z_DATA_ERROR, Z_NEED_DICT, Z_STREAM_ERROR
        if (header_.done != 1) return cause("gzip: invalid header");
        if (stream_.msg != nullptr && std::strcmp(stream_.msg, "incorrect data check") == 0)
          return cause("gzip: invalid checksum");
        if (stream_.msg != nullptr && std::strcmp(stream_.msg, "incorrect length check") == 0)
          return cause("gzip: invalid length");
        return cause("gzip: invalid compressed data");
    }
  }
  total_ += handedOn;
  return handedOn;
}

Expected<std::size_t> GzipStream::finish() {
  if (inMember_) return cause("unexpected EOF");
  return total_;
}

}  // namespace quenlor::broker
