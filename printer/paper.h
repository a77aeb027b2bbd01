// PJL paper names and borderless mode.
#pragma once

#include <cups/ppd.h>

// Builds the list of the PPD's page sizes; called once after the PPD is
// opened.
void sortPaperResult(ppd_file_t *ppd);

// Looks up a CUPS page size name. paper receives the PJL paper name, which
// is either a table name or the page size name itself with control
// characters replaced (in `scratch`, of scratchSize bytes); border is 1 for
// a normal page and 0 for a borderless one.
void checkSendCUPSPaper(const char *pageSizeName, const char **paper, int *border, char *scratch,
                        unsigned scratchSize);
