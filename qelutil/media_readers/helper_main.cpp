// zelk-media-reader: the helper process of the guarded media reader. It is
// started by libqelutil with its socket on descriptor argv[1] and the
// shared image file on argv[2], and serves one reader until the socket
// closes.

#include <cstdlib>

#include "qelutil/media_readers/guarded_reader.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const int status = zelk::media::ServeMediaReader(std::atoi(argv[1]), std::atoi(argv[2]));
  // GStreamer's pooled threads may still be winding down: leave without
  // running exit handlers over them.
  std::_Exit(status);
}
