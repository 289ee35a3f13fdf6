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

Expected<std::size_t> GzipStream::feed(std::string_view piece, BodySink& out, std::size_t budget) {
  if (!ready_) return cause("gzip: out of memory");
  std::size_t handedOn = 0;
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  stream_.avail_in = static_cast<uInt>(piece.size());
  // A full output buffer may leave inflate holding more, even once the input is used up.
  while ((stream_.avail_in > 0 || (holdsOutput_ && inMember_)) && handedOn < budget) {
    if (!inMember_) {
      // Bytes after a member's end must begin another member.
      if (inflateReset(&stream_) != Z_OK || inflateGetHeader(&stream_, &header_) != Z_OK)
        return cause("gzip: out of memory");
      inMember_ = true;
    }
    stream_.next_out = reinterpret_cast<Bytef*>(output_.get());
    stream_.avail_out = static_cast<uInt>(pieceSize);
    const uInt before = stream_.avail_in;
    const int code = inflate(&stream_, Z_NO_FLUSH);
    compressed_ += before - stream_.avail_in;
    const std::size_t produced = pieceSize - stream_.avail_out;
    holdsOutput_ = stream_.avail_out == 0;
    if (produced > 0) {
      handedOn += produced;
      total_ += produced;
      // A small body that inflates without end would hold the scrape and its memory for ever.
      if (total_ > maxRatio * compressed_ + maxAbove) {
        return cause("gzip: the body inflates to more than 1000 times its size plus 64 MiB");
      }
      if (auto taken = out.consume(std::string_view(output_.get(), produced)); !taken) return taken.error();
    }
    switch (code) {
      case Z_OK:
      case Z_BUF_ERROR:  // no progress without more input or room: nothing is wrong yet
        break;
      case Z_STREAM_END:
        inMember_ = false;
        holdsOutput_ = false;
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
  return piece.size() - stream_.avail_in;
}

Expected<std::size_t> GzipStream::finish() {
  if (inMember_) return cause("unexpected EOF");
  return total_;
}

}  // namespace quenlor::broker
