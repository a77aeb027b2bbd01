#!/bin/sh
# snmp-pass.sh - snmpd pass_persist handler playing a ready printer's agent.
#
# Serves the maker (6127) OIDs the filter asks about, and the
# HOST-RESOURCES/Printer-MIB set CUPS's network back ends need: without
# hrDeviceDescr.1, hrPrinterDetectedErrorState.1,
# prtGeneralCurrentLocalization.1, prtLocalizationCharacterSet.1.1 and the
# supplies table, backendSNMPSupplies() fails and the socket back end stops
# forwarding the filter's SNMP questions once it has waited 5 s for data.
#
# pass_persist, not pass: snmpd caches a repeated `pass` command for 30 s,
# so changed values would not show.
#
# A value can be changed while snmpd runs: a file $SNMP_PASS_DIR/<OID without
# the leading dot> holding "TYPE VALUE" replaces the table's entry; an empty
# file makes the OID absent.
TABLE='
.1.3.6.1.2.1.25.3.2.1.3.1 string kv e2e printer
.1.3.6.1.2.1.25.3.5.1.2.1 octet 00
.1.3.6.1.2.1.43.5.1.1.2.1 integer 1
.1.3.6.1.2.1.43.7.1.1.4.1.1 integer 106
.1.3.6.1.2.1.43.10.2.1.4.1.1 counter 1234
.1.3.6.1.2.1.43.11.1.1.3.1.1 integer 1
.1.3.6.1.2.1.43.11.1.1.4.1.1 integer 1
.1.3.6.1.2.1.43.11.1.1.5.1.1 integer 3
.1.3.6.1.2.1.43.11.1.1.6.1.1 string Black Toner
.1.3.6.1.2.1.43.11.1.1.7.1.1 integer 19
.1.3.6.1.2.1.43.11.1.1.8.1.1 integer 100
.1.3.6.1.2.1.43.11.1.1.9.1.1 integer 80
.1.3.6.1.2.1.43.12.1.1.4.1.1 string black
.1.3.6.1.2.1.43.16.5.1.2.1.1 string Ready
.1.3.6.1.4.1.6127.2.3.9.4.2.1.5.1.2.12.0 integer 1
.1.3.6.1.4.1.6127.2.3.9.4.2.1.5.5.6.0 integer 10001
.1.3.6.1.4.1.6127.2.3.9.4.2.1.5.5.26.0 integer 1
'
lookup() {  # $1 = OID -> "TYPE VALUE", or nothing when absent
  f="$SNMP_PASS_DIR/${1#.}"
  if [ -n "$SNMP_PASS_DIR" ] && [ -f "$f" ]; then cat "$f"; return; fi
  printf '%s\n' "$TABLE" | while read -r oid rest; do
    [ "$oid" = "$1" ] && { printf '%s\n' "$rest"; break; }
  done
}
emit() { printf '%s\n%s\n%s\n' "$1" "${2%% *}" "${2#* }"; }
get() { v=$(lookup "$1"); [ -n "$v" ] && emit "$1" "$v"; }
getnext() {  # the table's next OID after $1 (numeric order per arc) under the same root; absent ones skipped
  case "$1" in
    .1.3.6.1.2.1.43*) root=.1.3.6.1.2.1.43. ;;
    .1.3.6.1.4.1.6127*) root=.1.3.6.1.4.1.6127. ;;
    *) return ;;
  esac
  { printf '%s\n' "$TABLE" | awk 'NF{print $1}'; echo "$1"; } |
    sort -u -t. -k2,2n -k3,3n -k4,4n -k5,5n -k6,6n -k7,7n -k8,8n -k9,9n -k10,10n -k11,11n \
         -k12,12n -k13,13n -k14,14n -k15,15n -k16,16n -k17,17n -k18,18n -k19,19n -k20,20n |
    awk -v q="$1" 'f{print} $0==q{f=1}' |
    while read -r next; do
      case "$next" in "$root"*) ;; *) break ;; esac
      v=$(lookup "$next"); [ -n "$v" ] && { emit "$next" "$v"; break; }
    done
}
while read -r cmd; do
  case "$cmd" in
    PING) echo PONG ;;
    get) read -r oid; r=$(get "$oid"); if [ -n "$r" ]; then printf '%s\n' "$r"; else echo NONE; fi ;;
    getnext) read -r oid; r=$(getnext "$oid"); if [ -n "$r" ]; then printf '%s\n' "$r"; else echo NONE; fi ;;
    set) read -r _; read -r _; echo not-writable ;;
    "") exit 0 ;;
    *) echo NONE ;;
  esac
done
exit 0
