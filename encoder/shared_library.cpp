// libmirlencoder is the encoder library's objects linked whole (encoder/CMakeLists.txt); a
// shared library needs a source of its own, and this is it.
