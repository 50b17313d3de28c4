// Multipage outputs: pages coded with CCITT Group 4 by libtiff's encoder, each into a
// single-page TIFF file first (g4_page.h), then joined into one TIFF (tiff_writer.cpp) or PDF
// (pdf_writer.cpp) with the coded bytes kept as they are, so that a PDF is as small as the
// TIFF. No page is held in memory.
#ifndef MIRL_CONVERT_DOCUMENTS_H
#define MIRL_CONVERT_DOCUMENTS_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "convert/document_info.h"
#include "convert/g4_page.h"
#include "convert/resolution.h"
#include "host/plugin_host.h"

namespace mirl::tool {

// A document takes completed pages in order and is complete after finish().
class DocumentWriter {
 public:
  virtual ~DocumentWriter() = default;
  virtual void addPage(const CodedPage& page) = 0;
  virtual void finish() = 0;
};

// Written to the open descriptor fd (left open). pageCount is the number of pages that will be
// added (the TIFF page numbers say "page n of pageCount"). Errors are HostError naming `name`.
std::unique_ptr<DocumentWriter> makeTiffDocument(int fd, const std::string& name,
                                                 const Resolution& resolution,
                                                 const DocumentInfo& info, int pageCount);
std::unique_ptr<DocumentWriter> makePdfDocument(int fd, const std::string& name,
                                                const Resolution& resolution,
                                                const DocumentInfo& info, int pageCount);

}  // namespace mirl::tool

#endif  // MIRL_CONVERT_DOCUMENTS_H
