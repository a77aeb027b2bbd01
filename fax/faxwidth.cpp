#include "fax/faxwidth.h"

#include <cstdint>

// Fax line widths by page size: the first row whose limits (in points) hold
// the page gives the width. 1728, 2048 and 2432 pixels are the ITU-T T.4
// lines for A4, B4 and A3 (215, 255 and 303 mm at 8 pixels per mm).
static const int16_t faxType[3][3] = {
    // width up to, length up to, fax line in pixels
    {612, 1008, 1728},
    {729, 1032, 2048},
    {842, 1250, 2432},
};

static int16_t gFAXMAX_WIDTH = 1728;
static int16_t gFAXMAX_WIDTH_BYTE = 1728 / 8;

short FaxLineWidth() {
  return gFAXMAX_WIDTH;
}
short FaxLineBytes() {
  return gFAXMAX_WIDTH_BYTE;
}

void SetFaxLineWidth(const cups_page_header2_t *header, bool wideLines) {
  gFAXMAX_WIDTH = faxType[0][2];
  if (wideLines) {
    const int16_t width = static_cast<int16_t>(header->PageSize[0]);
    const int16_t length = static_cast<int16_t>(header->PageSize[1]);
    for (const auto &row : faxType) {
      if (row[0] >= width && row[1] >= length) {
        gFAXMAX_WIDTH = row[2];
        break;
      }
    }
  }
  gFAXMAX_WIDTH_BYTE = static_cast<int16_t>(gFAXMAX_WIDTH / 8);
}
