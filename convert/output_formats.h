// The formats `mirl convert` writes, in one table: each entry gives the name --format takes,
// the extensions it is recognised by and the function that makes its writer. A writer is a
// RowSink fed one row at a time, so no format holds a whole image. Adding a format is a new
// writer file and one entry in the table of output_formats.cpp.
#ifndef MIRL_CONVERT_OUTPUT_FORMATS_H
#define MIRL_CONVERT_OUTPUT_FORMATS_H

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "convert/document_info.h"
#include "convert/resolution.h"
#include "host/plugin_host.h"

namespace mirl::tool {

class DocumentWriter;

// Makes a writer to the open descriptor fd (left open: a writer works on a duplicate). Rows
// arrive as pixel values and are written in their palette's colours, with the resolution
// and the document's information where the format has a place for them. Errors are thrown
// as HostError naming `name`.
using WriterFactory = std::unique_ptr<RowSink> (*)(int fd, const std::string& name,
                                                   const Resolution& resolution,
                                                   const DocumentInfo& info);
// Makes a multipage document of pageCount pages (for --merge), in the same way.
using DocumentFactory = std::unique_ptr<DocumentWriter> (*)(int fd, const std::string& name,
                                                            const Resolution& resolution,
                                                            const DocumentInfo& info,
                                                            int pageCount);

struct OutputFormat {
  const char* name;                       // what --format takes, and the format's name in messages
  const char* extension;                  // given to outputs named after their inputs, with its dot
  std::vector<std::string_view> aliases;  // further names and extensions, without dots
  WriterFactory makeWriter;
  DocumentFactory makeDocument = nullptr;  // for formats that hold many pages
};

// Every format, in the order help texts list them; the first is the default.
std::span<const OutputFormat> outputFormats();
// By name or alias, in any case; null when there is none.
const OutputFormat* outputFormatByName(std::string_view name);
// By the path's extension; null when it has none that names a format.
const OutputFormat* outputFormatForPath(const std::string& path);
// Every name and alias, for the command line's check of --format.
std::vector<std::string> outputFormatNames();

// The writers of the table.
std::unique_ptr<RowSink> makePngWriter(int fd, const std::string& name,
                                       const Resolution& resolution, const DocumentInfo& info);
// An 8-bit greyscale PNG: the rows given are one byte a pixel (0 black, 255 white) and the
// format's palette is not used.
std::unique_ptr<RowSink> makeGreyPngWriter(int fd, const std::string& name,
                                           const Resolution& resolution);
std::unique_ptr<RowSink> makePbmWriter(int fd, const std::string& name,
                                       const Resolution& resolution, const DocumentInfo& info);
std::unique_ptr<RowSink> makeTiffWriter(int fd, const std::string& name,
                                        const Resolution& resolution, const DocumentInfo& info);
// A PDF of one page, the image kept as Group 4 (documents.cpp).
std::unique_ptr<RowSink> makePdfWriter(int fd, const std::string& name,
                                       const Resolution& resolution, const DocumentInfo& info);

}  // namespace mirl::tool

#endif  // MIRL_CONVERT_OUTPUT_FORMATS_H
