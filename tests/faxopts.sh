# shellcheck shell=bash
# The print dialog's settings that make a job a fax to a sample number, in
# the filter's option string. Tests that run the filter as a fax queue does
# add the queue's own KVOutput=Facsimile. The C++ tests keep a copy of
# their own. Sourced by simenv.sh and by the fax bench and demo scripts.
KV_FAX_NUMBER=0123456
# shellcheck disable=SC2034 # for the scripts that source this
KV_FAX_OPTIONS="com.korvane.print.PrintSettings.outputmenu=Facsimile com.korvane.print.PrintSettings.faxnum=$KV_FAX_NUMBER"
