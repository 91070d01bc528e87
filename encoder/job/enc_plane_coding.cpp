// Interim: the plane writer has not joined the encoder core yet, so a frame
// cannot be coded and the job fails cleanly at its first frame.
#include "encoder/job/enc_plane_coding.h"

namespace zelk::enc {

bool CodePlaneForJob(const PlaneCodingJob&, uint32_t* bytes, ListTotals*) {
  *bytes = 0;
  return false;
}

}  // namespace zelk::enc
