// Names the server takes over IPP. PAPPL 1.3.1 takes a job-name or a
// printer-name with control characters (a TAB) or that is not UTF-8, and
// then every Get-Jobs or Get-Printers answer holds it, which clients
// (libcups's ippValidateAttributes, ipptool) refuse: one bad name broke the
// listing for everyone. Such a name is turned into a value PAPPL's own
// checks refuse (two values where one is allowed: "client-error-
// attributes-or-values-not-supported", the attribute in the unsupported
// group), so the request fails before anything is made.
#include <cstring>
#include <dlfcn.h>

#include <pappl/pappl.h>

// A name as IPP allows it (RFC 8011, 5.1.3): UTF-8 without control
// characters, at most 255 bytes.
static bool validName(const char *text) {
  if (!text) return false;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  if (strlen(text) > 255) return false;
  while (*p) {
    unsigned extra = 0;
    unsigned code = *p;
    if (code < 0x20 || code == 0x7f) return false;
    if (code >= 0x80) {
      if ((code & 0xe0) == 0xc0 && code >= 0xc2)
        extra = 1;
      else if ((code & 0xf0) == 0xe0)
        extra = 2;
      else if ((code & 0xf8) == 0xf0 && code <= 0xf4)
        extra = 3;
      else
        return false;
      code &= 0x3f >> extra;
    }
    p++;
    for (unsigned i = 0; i < extra; i++, p++) {
      if ((*p & 0xc0) != 0x80) return false;
      code = code << 6 | (*p & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((extra == 2 && (code < 0x800 || (code >= 0xd800 && code <= 0xdfff))) ||
        (extra == 3 && (code < 0x10000 || code > 0x10ffff)))
      return false;
  }
  return true;
}

static void refuseBadName(ipp_t *request, const char *name) {
  ipp_attribute_t *attr = ippFindAttribute(request, name, IPP_TAG_ZERO);
  if (!attr) return;
  const ipp_tag_t tag = ippGetValueTag(attr);
  if (tag != IPP_TAG_NAME && tag != IPP_TAG_NAMELANG) return;
  bool ok = true;
  for (int i = 0; i < ippGetCount(attr); i++)
    if (!validName(ippGetString(attr, i, nullptr))) ok = false;
  if (ok) return;
  // The answer repeats the attribute: the bad value must not be in it.
  ippSetString(request, &attr, 0, "?");
  ippSetString(request, &attr, 1, "?");
}

extern "C" bool _papplClientProcessIPP(pappl_client_t *client) {
  using ProcessFn = bool (*)(pappl_client_t *);
  static const ProcessFn papplProcess =
      reinterpret_cast<ProcessFn>(dlsym(RTLD_NEXT, "_papplClientProcessIPP"));
  if (!papplProcess) return false;
  if (ipp_t *request = papplClientGetRequest(client)) {
    const ipp_op_t op = ippGetOperation(request);
    if (op == IPP_OP_PRINT_JOB || op == IPP_OP_CREATE_JOB || op == IPP_OP_PRINT_URI)
      refuseBadName(request, "job-name");
    if (op == IPP_OP_CREATE_PRINTER) refuseBadName(request, "printer-name");
  }
  return papplProcess(client);
}
