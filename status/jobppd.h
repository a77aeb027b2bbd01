// The job's PPD for the status modules: the filter opens and parses it once
// and hands the handle over; without one, $PPD is opened for each reader.
#pragma once

#include <cups/ppd.h>

// The job's open PPD (not owned); nullptr forgets it before it is closed.
void SetJobPpd(ppd_file_t *ppd);

// A PPD to read: the job's handle when there is one, else $PPD opened for
// this reader alone and closed with it. Null when neither is there.
class JobPpdRef {
public:
  JobPpdRef();
  ~JobPpdRef();
  JobPpdRef(const JobPpdRef &) = delete;
  JobPpdRef &operator=(const JobPpdRef &) = delete;
  ppd_file_t *get() const { return ppd_; }

private:
  ppd_file_t *ppd_;
  bool owned_;
};
