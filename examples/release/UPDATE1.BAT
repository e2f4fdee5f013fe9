#!/bin/sh
# Applies the 2.35 patch to the main overlay TARN.OVL, keeping the old one as TARN.BAK.
rm -f TARN.NEW >/dev/null 2>&1
./TPATCH.EXE TARNOVL.PAT TARN.OVL TARN.NEW
if [ -f TARN.NEW ]; then
  mv -f TARN.OVL TARN.BAK >/dev/null 2>&1
  mv -f TARN.NEW TARN.OVL >/dev/null 2>&1
fi
rm -f TARNOVL.PAT >/dev/null 2>&1
