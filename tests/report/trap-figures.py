#!/usr/bin/env python3
# Prints the energy figures of lmsview_report --json (stdin), broadband then per band, and
# why any is withheld: by hand, with trap-responses.py.
import json, sys
j = json.load(sys.stdin)
keys = ["edt_s", "t20_s", "t30_s", "c50_db", "c80_db", "d50_percent", "ts_ms", "decay_range_db"]
def show(v):
    return "-" if v is None else str(v)
print("broadband:", " ".join("%s=%s" % (k, show(j[k])) for k in keys),
      "| withheld:", j.get("energy_ratios_withheld"), "| start_before_data:", j.get("start_before_data"))
for i, hz in enumerate(j["band_nominal_hz"]):
    print("  %5d Hz:" % hz, " ".join("%s=%s" % (k, show(j["band_" + k][i])) for k in keys),
          "| withheld:", (j["band_energy_ratios_withheld"][i] or "")[:60])
