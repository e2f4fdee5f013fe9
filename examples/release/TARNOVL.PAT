--- TARN.OVL
+++ TARN.OVL
@@ -1,6 +1,6 @@
 TarnBBS-DOS main overlay (stand-in)
-Version 2.34
-Message base engine: 2.34 build 0412
-Node manager: 2.34 build 0412
+Version 2.35
+Message base engine: 2.35 build 0127
+Node manager: 2.35 build 0127
 Door interface: FOSSIL, DOOR.SYS
-Known fault: the message reader drops replies past 64 KiB
+Fixed in 2.35: replies past 64 KiB are kept
