--- TSETUP.EXE
+++ TSETUP.EXE
@@ -1,5 +1,5 @@
 #!/bin/sh
 # Stand-in for the TarnBBS-DOS setup program.
 echo "TarnBBS-DOS setup"
-echo "Version 2.34"
-echo "Settings are read from CONFIG.DAT"
+echo "Version 2.35"
+echo "Settings are read from CONFIG.DAT; new: language files"
