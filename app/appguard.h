// Guards around PAPPL 1.3.1's connection handling and its streamed raster
// path: what one client may cost the server (connections, time, the IPP
// request it sends, the page it claims). The hooks replace or wrap PAPPL's
// and libcups's own functions; each says which fault it mends.
#ifndef KV_APP_APPGUARD_H
#define KV_APP_APPGUARD_H

#include <pappl/pappl.h>

// Sets the server's overall connection limit (call from the system
// callback, before the server runs).
void AppGuardConnections(pappl_system_t *system);

// While one lives on a thread, the page headers PAPPL reads for the job's
// streamed raster are checked against the job's printer: a page its size
// and resolution cannot hold is refused (document-format-error).
class AppGuardRasterJob {
public:
  explicit AppGuardRasterJob(pappl_job_t *job);
  ~AppGuardRasterJob();
  AppGuardRasterJob(const AppGuardRasterJob &) = delete;
  AppGuardRasterJob &operator=(const AppGuardRasterJob &) = delete;
};

#endif
