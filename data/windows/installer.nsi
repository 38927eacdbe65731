; The player's installer for Windows, built by scripts/package-windows.sh with Debian's NSIS:
;   makensis -DVERSION=0.1.0 -DPROGRAM_DIR=... -DICON=... -DWEBVIEW2_LICENSE=... -DNOTICES=... -DOUT_FILE=... \
;            [-DCOMPRESSOR=zlib] [-DSIGN_COMMAND=sign.sh] installer.nsi
; It installs for the current player only, needs no administrator and puts the program where
; the player may write, so the launcher keeps "Game Files" beside itself.
Unicode true
Target amd64-unicode
; Release installers are packed hard; the test build's installer may ask for a quicker packer.
!ifndef COMPRESSOR
  !define COMPRESSOR "lzma"
!endif
SetCompressor /SOLID ${COMPRESSOR}
RequestExecutionLevel user

; Authenticode: scripts/package-windows.sh passes the command that signs a file in place. The
; uninstaller is signed as NSIS writes it, before it is packed, and the installer once it is done.
!ifdef SIGN_COMMAND
  !uninstfinalize '"${SIGN_COMMAND}" "%1"' = 0
  !finalize '"${SIGN_COMMAND}" "%1"' = 0
!endif

!include "LogicLib.nsh"

!define APP_NAME "Solvane Roleplay Launcher"
!define APP_EXE "SolvaneRoleplayLauncher.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\SolvaneRoleplayLauncher"
!define WEBVIEW2_CLIENT "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_PAGE "https://developer.microsoft.com/microsoft-edge/webview2/"

Name "${APP_NAME}"
OutFile "${OUT_FILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP_NAME}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
Icon "${ICON}"
UninstallIcon "${ICON}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${APP_NAME}"
VIAddVersionKey "FileDescription" "${APP_NAME} Setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "See the licence notices in the program folder"

LicenseData "${NOTICES}"
Page license
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; The launcher shows its page with the WebView2 Runtime. Windows 11 has it; a Windows 10
; without it gets told where to find it (silent installs go on without asking).
Function CheckWebView2
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 HKCU "Software\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    MessageBox MB_OK|MB_ICONINFORMATION "${APP_NAME} needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer.$\r$\n$\r$\nGet the Evergreen Runtime from ${WEBVIEW2_PAGE} and install it before you start the launcher." /SD IDOK
  ${EndIf}
FunctionEnd

Function .onInit
  SetShellVarContext current
  Call CheckWebView2
FunctionEnd

Section "Install"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  ; Over an older version: the program files are replaced, "Game Files" is left as it is.
  File "${PROGRAM_DIR}\${APP_EXE}"
  File "${PROGRAM_DIR}\WebView2Loader.dll"
  File "/oname=LICENSE-WebView2Loader.txt" "${WEBVIEW2_LICENSE}"
  File "/oname=NOTICES.txt" "${NOTICES}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${APP_NAME}.lnk" "$INSTDIR\${APP_EXE}" "" "$INSTDIR\${APP_EXE}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Solvane Roleplay"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${APP_EXE},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Delete "$INSTDIR\${APP_EXE}"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\LICENSE-WebView2Loader.txt"
  Delete "$INSTDIR\NOTICES.txt"
  Delete "$SMPROGRAMS\${APP_NAME}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The web view's profile is the program's own cache; the saved name beside it stays.
  RMDir /r "$LOCALAPPDATA\SolvaneRoleplayLauncher\WebView2"

  ; The game is large and the player's: it goes only when the player says so, never silently.
  ${If} ${FileExists} "$INSTDIR\Game Files\*.*"
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "Remove the downloaded game too?$\r$\n$\r$\n$INSTDIR\Game Files" /SD IDNO IDNO keep_game
    RMDir /r "$INSTDIR\Game Files"
    keep_game:
  ${EndIf}
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
