// PAPPL's submit sub-command sends each file with cupsDoFileRequest and
// takes any answer with a job-id as a success. The answer of a failed job
// loses its job-id here, so that submit prints the status message
// ("Unable to print 'FILE': ...") and exits 1.
#include "app/appsubmit.h"

#include <atomic>
#include <dlfcn.h>
#include <string>

#include <cups/cups.h>

static std::atomic<bool> gCheck{false};

void AppCheckSubmitAnswers() {
  gCheck = true;
}

extern "C" ipp_t *cupsDoFileRequest(http_t *http, ipp_t *request, const char *resource,
                                    const char *filename) {
  using DoFileFn = ipp_t *(*)(http_t *, ipp_t *, const char *, const char *);
  static const DoFileFn doFile = reinterpret_cast<DoFileFn>(dlsym(RTLD_NEXT, "cupsDoFileRequest"));
  if (!doFile) return nullptr;
  const bool printJob = request && ippGetOperation(request) == IPP_OP_PRINT_JOB;
  ipp_t *response = doFile(http, request, resource, filename);
  if (!gCheck || !printJob || !response) return response;
  const ipp_status_t status = ippGetStatusCode(response);
  ipp_attribute_t *state = ippFindAttribute(response, "job-state", IPP_TAG_ENUM);
  const int value = state ? ippGetInteger(state, 0) : 0;
  const bool ended = value == IPP_JSTATE_ABORTED || value == IPP_JSTATE_CANCELED;
  if (status < IPP_STATUS_ERROR_BAD_REQUEST && !ended) return response;
  if (ipp_attribute_t *id = ippFindAttribute(response, "job-id", IPP_TAG_INTEGER))
    ippDeleteAttribute(response, id);
  // What submit prints is cupsLastErrorString(): for a job that ended, the
  // job's state and message.
  if (status < IPP_STATUS_ERROR_BAD_REQUEST) {
    using SetErrorFn = void (*)(ipp_status_t, const char *, int);
    static const SetErrorFn setError =
        reinterpret_cast<SetErrorFn>(dlsym(RTLD_DEFAULT, "_cupsSetError"));
    ipp_attribute_t *message = ippFindAttribute(response, "job-state-message", IPP_TAG_TEXT);
    const char *text = message ? ippGetString(message, 0, nullptr) : nullptr;
    std::string why = std::string("job ") + ippEnumString("job-state", value);
    if (text && *text) why += std::string(": ") + text;
    if (setError) setError(IPP_STATUS_ERROR_INTERNAL, why.c_str(), 0);
  }
  return response;
}
