// What an output says about itself: the program that wrote it, when, and the name of the
// document it came from (a file name without its folder). Nothing about the machine or the
// user: no host name, no user name, no folders, and the time in UTC.
#ifndef MIRL_CONVERT_DOCUMENT_INFO_H
#define MIRL_CONVERT_DOCUMENT_INFO_H

#include <ctime>
#include <string>

namespace mirl::tool {

struct DocumentInfo {
  std::string documentName;  // empty: none is written
  std::time_t created = 0;
};

// For the document read from or written to `path`: its file name, and the time now (or
// $SOURCE_DATE_EPOCH, so that builds which convert files get the same bytes every time).
DocumentInfo documentInfoFor(const std::string& path);

// "mirl VERSION", as the Software and Producer fields say.
std::string softwareName();
// "YYYY:MM:DD HH:MM:SS", the TIFF DateTime form.
std::string tiffDateTime(std::time_t time);
// "D:YYYYMMDDHHmmSSZ", the PDF date form.
std::string pdfDate(std::time_t time);

}  // namespace mirl::tool

#endif  // MIRL_CONVERT_DOCUMENT_INFO_H
