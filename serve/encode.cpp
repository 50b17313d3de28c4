/*
 * Encodes an 8-bit grey picture, one byte per pixel with rows packed end to end, into the bytes of
 * a PNG, TIFF or JPEG. encodePicture() picks the path: JPEG is compressed by libjpeg straight into
 * a memory buffer, while the other formats are written to a MemoryFile and read back once the
 * writer has finished. Bitonal output turns pixels of 128 and above white. Failures in the memory
 * file and in libjpeg surface as HostError.
 */
#include "serve/encode.h"

#include <jpeglib.h>
#include <sys/mman.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "convert/output_formats.h"
#include "convert/writer_support.h"

namespace mirl::serve {
namespace {

// The writers write to a descriptor; an anonymous file in memory collects what they write.
class MemoryFile {
 public:
  MemoryFile() : fd_(::memfd_create("mirl-serve", MFD_CLOEXEC)) {
    // A throw here means the destructor does not run, so an invalid descriptor is never closed.
    if (fd_ < 0)
      throw HostError(std::string("cannot make a file in memory: ") + std::strerror(errno));
  }
  ~MemoryFile() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  int fd() const { return fd_; }
  // Call after the writer has ended. pread may return less than asked, so the loop continues from
  // done; a zero result before the full size counts as a failure, as it would otherwise loop
  // forever.
  std::string contents() const {
    const off_t size = ::lseek(fd_, 0, SEEK_END);
    std::string out(static_cast<size_t>(std::max<off_t>(size, 0)), '\0');
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t n =
          ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw HostError("cannot read back the image made");
      done += static_cast<size_t>(n);
    }
    return out;
  }

 private:
  int fd_;
};

// Bitonal rows for the tool's writers: pixel value 1 is white, 0 black.
RowFormat bitonalFormat(const Picture& p) {
  RowFormat format;
  format.width = p.width;
  format.height = p.height;
  // Rounds up to whole bytes: a width of 10 gives 17 / 8 = 2.
  format.bytesPerLine = (p.width + 7) / 8;
  format.palette[0] = HostPaletteEntry{0, 0, 0, 0};
  format.palette[1] = HostPaletteEntry{255, 255, 255, 0};
  return format;
}

void feedBitonal(const Picture& p, RowSink& sink) {
  const RowFormat format = bitonalFormat(p);
  std::vector<uint8_t> row(static_cast<size_t>(format.bytesPerLine) + 1, 0);
  sink.begin(format);
  for (int32_t y = 0; y < p.height; ++y) {
    // The loop for the last pixels only sets bits, so without clearing, white pixels of the
    // previous row would remain.
    std::fill(row.begin(), row.end(), 0);
    // The factors are widened first: 50000 rows of 50000 pixels would overflow a 32-bit product.
    const uint8_t* in = p.pixels.data() + size_t(y) * size_t(p.width);
    int32_t x = 0;
    for (; x + 8 <= p.width; x += 8) {
      // The top bits of eight pixel bytes gathered into one byte, the first pixel highest
      // (the multiplication moves the bit of byte i to bit 63 - i; little-endian load).
      uint64_t eight;
      // memcpy because in + x need not be aligned for a 64-bit load.
      std::memcpy(&eight, in + x, 8);
      // A pixel's top bit is set exactly from 128 up, the same threshold as in the loop below.
      // Pixels 200, 10, 128, 127, 0, 0, 0, 255 leave 1, 0, 1, 0, 0, 0, 0, 1 and pack to 0xA1.
      const uint64_t tops = (eight & 0x8080808080808080ULL) >> 7;
      row[size_t(x) >> 3] = static_cast<uint8_t>((tops * 0x8040201008040201ULL) >> 56);
    }
    for (; x < p.width; ++x) {
      // With a width of 10, pixels 8 and 9 set 0x80 and 0x40 in the second byte; the six unused
      // bits stay 0.
      if (in[x] >= 128) row[size_t(x) >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    }
    sink.row(row.data(), y);
  }
  sink.end();
}

void feedGrey(const Picture& p, RowSink& sink) {
  RowFormat format = bitonalFormat(p);
  // One byte per pixel here, so rows go to the sink straight from the picture, without a copy.
  format.bytesPerLine = p.width;
  sink.begin(format);
  for (int32_t y = 0; y < p.height; ++y) sink.row(p.pixels.data() + size_t(y) * size_t(p.width), y);
  sink.end();
}

// The manager must stay the first member: libjpeg hands back a pointer to it, which onJpegError
// casts to the whole struct.
struct JpegFailure {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that this handler does not return. The message is formatted before the jump,
// while the failing state is still there.
void onJpegError(j_common_ptr info) {
  auto* failure = reinterpret_cast<JpegFailure*>(info->err);
  (*info->err->format_message)(info, failure->message);
  std::longjmp(failure->jump, 1);
}

// libjpeg reports errors by longjmp: nothing with a destructor lives in this frame.
bool writeJpeg(const Picture& p, unsigned char** out, unsigned long* size, char* message) {
  jpeg_compress_struct c{};
  JpegFailure failure{};
  c.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = onJpegError;
  // The jump target is set before jpeg_create_compress, which can fail itself. Because c starts
  // zeroed, destroying it is valid even then.
  if (setjmp(failure.jump)) {
    jpeg_destroy_compress(&c);
    std::snprintf(message, JMSG_LENGTH_MAX, "%s", failure.message);
    return false;
  }
  jpeg_create_compress(&c);
  // With a null buffer and size 0, libjpeg allocates and grows the memory itself; the pointer and
  // size are final only after jpeg_finish_compress.
  jpeg_mem_dest(&c, out, size);
  c.image_width = static_cast<JDIMENSION>(p.width);
  c.image_height = static_cast<JDIMENSION>(p.height);
  c.input_components = 1;
  c.in_color_space = JCS_GRAYSCALE;
  // The defaults depend on the colour space, so that is set before; the quality comes after, as
  // the defaults would overwrite it.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  // jpeg_write_scanlines advances next_scanline, which moves the loop on.
  while (c.next_scanline < c.image_height) {
    JSAMPROW row =
        const_cast<JSAMPROW>(p.pixels.data() + size_t(c.next_scanline) * size_t(p.width));
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return true;
}

// Holds the std::string and throws the exception, keeping both out of the frame that longjmp
// returns to.
std::string jpeg(const Picture& p) {
  unsigned char* bytes = nullptr;
  unsigned long size = 0;
  char message[JMSG_LENGTH_MAX] = "";
  const bool ok = writeJpeg(p, &bytes, &size, message);
  std::string out;
  if (ok) out.assign(reinterpret_cast<const char*>(bytes), size);
  std::free(bytes);
  if (!ok) throw HostError(std::string("JPEG write failed: ") + message);
  return out;
}

// 8-bit grey TIFF, Deflate, in one strip.
void greyTiff(const Picture& p, int fd, const tool::DocumentInfo& info) {
  tool::TiffOutput output(fd, "tile");
  TIFF* tiff = output.get();
  // The chain stops at the first tag that libtiff refuses.
  const bool ok = TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(p.width)) &&
                  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(p.height)) &&
                  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8) &&
                  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1) &&
                  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
                  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
                  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
                  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(p.height)) &&
                  tool::setDocumentTags(tiff, info);
  if (!ok) output.fail("cannot set up the image");
  std::vector<uint8_t> row(static_cast<size_t>(p.width));
  for (int32_t y = 0; y < p.height; ++y) {
    // TIFFWriteScanline takes a writable buffer and may change it, so it gets a copy and the
    // picture stays as it was.
    std::memcpy(row.data(), p.pixels.data() + size_t(y) * size_t(p.width), row.size());
    if (TIFFWriteScanline(tiff, row.data(), static_cast<uint32_t>(y), 0) < 0) {
      output.fail("write failed");
    }
  }
  // Closing comes before encodePicture() reads the file back, so that the TIFF is complete by
  // then.
  output.close();
}

}  // namespace

// JPEG ignores bitonal. The document info goes to both kinds of TIFF and to bitonal PNG, but not
// to JPEG or grey PNG. Formats other than Jpg and Png are written as TIFF.
std::string encodePicture(const Picture& picture, Format format, bool bitonal,
                          const tool::DocumentInfo& info) {
  if (format == Format::Jpg) return jpeg(picture);
  MemoryFile file;
  if (format == Format::Png) {
    if (bitonal) {
      feedBitonal(picture, *tool::makePngWriter(file.fd(), "tile", tool::Resolution{}, info));
    } else {
      feedGrey(picture, *tool::makeGreyPngWriter(file.fd(), "tile", tool::Resolution{}));
    }
  } else if (bitonal) {
    feedBitonal(picture, *tool::makeTiffWriter(file.fd(), "tile", tool::Resolution{}, info));
  } else {
    greyTiff(picture, file.fd(), info);
  }
  return file.contents();
}

}  // namespace mirl::serve
