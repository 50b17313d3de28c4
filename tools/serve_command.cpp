/*
 * Ties the options of the serve subcommand to the fields of one ServeOptions, then starts the
 * server with a tidied copy of them. addServeCommand has to run before the command line is parsed
 * and runServe after it, because CLI11 stores the values in those fields during parsing. Values
 * outside the ranges given here are refused by the parse itself.
 */
#include "tools/serve_command.h"

#include <string>

namespace mirl::tool {

// CLI11 keeps references into c, so c must stay in place until parsing is over. Its defaults must
// be set before this call, since capture_default_str copies the current values into the help text.
// The returned subcommand belongs to app.
CLI::App* addServeCommand(CLI::App& app, ServeCommand& c) {
  serve::ServeOptions& o = c.options;
  CLI::App* serve = app.add_subcommand(
      "serve",
      "serve every MIRL file under a folder over IIIF (Image API 3.0 level 2, Presentation 3.0 "
      "manifests per folder), with an HTML index and a viewer page");
  serve->footer(
      "Routes: / (index), /iiif/3/ID/info.json, /iiif/3/ID/REGION/SIZE/ROTATION/QUALITY.FORMAT, "
      "/iiif/manifest/FOLDER, /view/ID. ID is the file's path under ROOT without .mirl, "
      "percent-encoded (/ as %2F). Each request is logged on standard error (method, path, "
      "status, bytes, milliseconds). SIGINT, SIGTERM or SIGHUP stops the server once the requests "
      "in "
      "flight are answered (exit status 0).");
  serve->add_option("ROOT", o.root, "the folder whose MIRL files are served")->required();
  serve->add_option("--port", o.port, "TCP port (0: any free one, printed at start)")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  serve->add_option("--bind", o.bind, "address to listen on (0.0.0.0 or :: for every one)")
      ->capture_default_str();
  // No default is captured here because the help text states it as a rule that depends on the
  // machine's cores.
  serve
      ->add_option("--threads", o.threads,
                   "connections served at once (default: the larger of 64 and four per core)")
      ->check(CLI::Range(1u, 4096u));
  serve
      ->add_option("--cache-mb", o.cacheMb,
                   "memory for decoded pages, kept at one bit a pixel; a page larger than half "
                   "of it is kept as reduced levels instead")
      ->capture_default_str()
      ->check(CLI::Range(size_t{1}, size_t{1} << 20));
  serve->add_flag("-q,--quiet", o.quiet, "no line per request on standard error");
  serve
      ->add_option("--base-url", o.baseUrl,
                   "what the ids in info.json and manifests start with, such as "
                   "https://images.example.org (behind a proxy or load balancer; default: "
                   "http:// and the request's Host)")
      ->type_name("URL");
  serve
      ->add_option("--viewer-assets", o.viewerAssets,
                   "a node_modules folder holding openseadragon for the viewer page (default: "
                   "share/mirl/node_modules of the installation, then the source tree's)")
      ->type_name("DIR");
  // The upper bound is 4294967296 pixels, a square of 65536 a side. The shift needs the 64-bit
  // type, as 32 places would overflow a 32-bit int.
  serve->add_option("--max-area", o.limits.maxArea, "largest image served, in pixels")
      ->capture_default_str()
      ->check(CLI::Range(int64_t{1}, int64_t{1} << 32));
  // Zero is refused, so the time limit cannot be switched off from the command line.
  serve
      ->add_option("--timeout", o.timeoutSeconds,
                   "seconds a client may take to send a request's line and headers (then it is "
                   "answered 408 and closed) or to take a part of the answer")
      ->capture_default_str()
      ->check(CLI::Range(1, 3600));
  serve
      ->add_option("--max-connections", o.maxConnections,
                   "connections served and waiting for a thread at once; more are answered 503")
      ->capture_default_str()
      ->check(CLI::Range(1u, 1u << 20));
  serve->add_option("--keep-alive", o.keepAliveSeconds, "seconds an idle connection is kept")
      ->capture_default_str()
      ->check(CLI::Range(1, 3600));
  return serve;
}

int runServe(const FilterModule& module, const ServeCommand& c) {
  serve::ServeOptions options = c.options;
  while (options.baseUrl.size() > 1 && options.baseUrl.back() == '/') options.baseUrl.pop_back();
  return serve::runServer(module, options);
}

}  // namespace mirl::tool
