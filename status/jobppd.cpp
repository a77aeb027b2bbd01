#include "status/jobppd.h"

#include <cstdlib>

static ppd_file_t *gJobPpd = nullptr;

void SetJobPpd(ppd_file_t *ppd) {
  gJobPpd = ppd;
}

JobPpdRef::JobPpdRef() : ppd_(gJobPpd), owned_(false) {
  if (ppd_) return;
  const char *path = getenv("PPD");
  ppd_ = path ? ppdOpenFile(path) : nullptr;
  owned_ = ppd_ != nullptr;
}

JobPpdRef::~JobPpdRef() {
  if (owned_) ppdClose(ppd_);
}
