// The IIIF server behind `mirl serve`: Image API 3.0 at level 2 for every page of an archive,
// Presentation 3.0 manifests for its folders, an HTML index and a viewer page, over
// cpp-httplib. It keeps no state but its cache of decoded pages, so several can serve one
// archive behind a load balancer.
#ifndef MIRL_SERVE_SERVER_H
#define MIRL_SERVE_SERVER_H

#include <cstdint>
#include <string>

#include "host/plugin_host.h"
#include "serve/image_request.h"

namespace mirl::serve {

struct ServeOptions {
  std::string root;
  std::string bind = "127.0.0.1";
  int port = 8182;       // 0: any free port (the one taken is printed)
  unsigned threads = 0;  // 0: the default
  size_t cacheMb = 256;
  bool quiet = false;
  std::string baseUrl;       // what ids start with; empty: from the request's Host header
  std::string viewerAssets;  // a node_modules folder holding openseadragon; empty: looked for
  Limits limits;
  int keepAliveSeconds = 5;
  int timeoutSeconds = 10;  // for a request's line and headers to arrive, or a response part to go
  unsigned maxConnections = 1024;  // served and waiting; more are answered 503
};

// The default number of worker threads.
unsigned defaultThreads();

// Where the viewer's OpenSeadragon is looked for when no folder is given.
std::vector<std::string> viewerAssetCandidates();

// Serves until SIGINT, SIGTERM or SIGHUP (which finish the requests in flight); returns the exit
// status. Prints "mirl serve: listening on http://HOST:PORT/" on standard error once ready.
int runServer(const FilterModule& module, const ServeOptions& options);

}  // namespace mirl::serve

#endif  // MIRL_SERVE_SERVER_H
