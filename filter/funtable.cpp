/*
 * Copies one of two constant operation sets into a shared table, chosen by the language code that
 * GetModel set.
 */
#include "filter/funtable.h"

#include "fax/fax.h"
#include "job/model.h"
#include "printer/printer.h"

static FunTable fun_table = {};

static const FunTable kPrintTable = {MBeginJob, MEndJob, MBeginPage, MEndPage, MSendBandData};
static const FunTable kFaxTable = {MBeginJob_FAX, MEndJob_FAX, MBeginPage_FAX, MEndPage_FAX,
                                   MSendBandData_FAX};

short SetFunctionTable() {
  switch (ModelLanguage()) {
  case kLanguageFax:
    fun_table = kFaxTable;
    return 0;
  case kLanguageMono:
  case kLanguageColor:
    fun_table = kPrintTable;
    return 0;
  default:
    return 1;
  }
}

void ResetFunctionTable() {
  // CancelJob tests EndJob for null, so clearing the slots keeps a later cancel from calling it.
  fun_table = FunTable{};
}

const FunTable &FunctionTable() {
  return fun_table;
}
