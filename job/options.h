// Job options and PPD defaults: the one way every setting is read.
#pragma once

#include <cups/ppd.h>

// Empties the option list, then parses the scheduler's option text.
void ParseOptions(const char *text);
// Keeps the PPD for default lookups (not owned).
void SetThisPPD(ppd_file_t *ppd);
// The job's value for keyword; else the PPD option's default choice; else
// null. A job value is returned whatever it is, the empty text included.
const char *GetOption(const char *keyword);
// Releases the options and forgets the PPD.
void FreeOptions();
