#!/bin/sh
# Applies the 2.35 patch to the setup program TSETUP.EXE, keeping the old one as TSETUP.BAK.
rm -f TSETUP.NEW >/dev/null 2>&1
./TPATCH.EXE TSETUP.PAT TSETUP.EXE TSETUP.NEW
if [ -f TSETUP.NEW ]; then
  mv -f TSETUP.EXE TSETUP.BAK >/dev/null 2>&1
  mv -f TSETUP.NEW TSETUP.EXE >/dev/null 2>&1
fi
rm -f TSETUP.PAT >/dev/null 2>&1
