; The player's installer for Windows, built by scripts/package-windows.sh with Debian's NSIS:
;   makensis -DVERSION=0.1.0 -DPROGRAM_DIR=... -DICON=... -DWEBVIEW2_LICENSE=... -DNOTICES=... -DOUT_FILE=... \
;            [-DCOMPRESSOR=zlib] [-DSIGN_COMMAND=sign.sh] installer.nsi
; It installs for the current player only, needs no administrator and puts the program where
; the player may write, so the launcher keeps "Game Files" beside itself.
;
; Neither the installer nor the uninstaller changes anything while the launcher runs. Run
; interactively they ask the player to close it; run silently (/S) they wait for it to end, up to
; 30 seconds or as long as /WAIT=SECONDS says, and otherwise end with exit status 2 having
; changed nothing. A player who cancels ends them with status 1.
;
; /UPDATE is how a running launcher updates itself: it starts the installer silently with
; /S /UPDATE /WAIT=SECONDS and ends. The installer waits for it, installs over it in the folder it
; was installed in, and starts the new launcher. "Game Files", the saved name and the data
; folder are never touched by an install.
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
!include "FileFunc.nsh"

!define APP_NAME "Solvane Roleplay Launcher"
!define APP_EXE "SolvaneRoleplayLauncher.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\SolvaneRoleplayLauncher"
!define WEBVIEW2_CLIENT "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_PAGE "https://developer.microsoft.com/microsoft-edge/webview2/"
; The launcher holds this mutex as long as it runs; Windows drops it when the process ends.
!define LAUNCHER_MUTEX "Local\SolvaneRoleplayLauncher"
!define LAUNCHER_WAIT_SECONDS 30
; What the launcher keeps beside "Game Files" in its folder (src/install/package_update.cpp), and
; the per-user data folder with its small files (src/storage/launcher_folders.h).
!define GAME_FOLDER "Game Files"
!define DATA_FOLDER "$LOCALAPPDATA\SolvaneRoleplayLauncher"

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

Var LauncherClaim
Var WaitSeconds
Var UpdateMode

; The same checks serve the installer and the uninstaller, each of which needs its own copy.
!macro LAUNCHER_CHECKS un
; /WAIT=SECONDS: how long a silent run waits for the launcher to end.
Function ${un}ReadWaitOption
  StrCpy $WaitSeconds ${LAUNCHER_WAIT_SECONDS}
  ${${un}GetParameters} $0
  ClearErrors
  ${${un}GetOptions} $0 "/WAIT=" $1
  ${IfNot} ${Errors}
    IntOp $2 $1 + 0
    ${If} $2 == $1
    ${AndIf} $2 >= 0
      StrCpy $WaitSeconds $2
    ${EndIf}
  ${EndIf}
FunctionEnd

; $R0 = 1 while a launcher runs, else 0; the launcher's mutex is then this run's until
; ReleaseLauncher, so that a launcher started meanwhile finds one running and does not start.
Function ${un}LauncherRunning
  StrCpy $R0 0
  ${If} $LauncherClaim == ""
  ${OrIf} $LauncherClaim == 0
    System::Call 'kernel32::CreateMutexW(p 0, i 0, w "${LAUNCHER_MUTEX}") p .r1 ?e'
    Pop $2
    ${If} $1 == 0
      ; Held by a launcher that runs with more rights than this run (as administrator).
      ${If} $2 == 5
        StrCpy $R0 1
      ${EndIf}
    ${ElseIf} $2 == 183
      System::Call 'kernel32::CloseHandle(p r1)'
      StrCpy $R0 1
    ${Else}
      StrCpy $LauncherClaim $1
    ${EndIf}
  ${EndIf}
  ; An older launcher holds no mutex, but Windows keeps a running program's file from being
  ; written.
  ${If} $R0 == 0
  ${AndIf} ${FileExists} "$INSTDIR\${APP_EXE}"
    System::Call 'kernel32::CreateFileW(w "$INSTDIR\${APP_EXE}", i 0x40000000, i 7, p 0, i 3, i 0, p 0) p .r1 ?e'
    Pop $2
    ${If} $1 == -1
      ${If} $2 == 32
        StrCpy $R0 1
      ${EndIf}
    ${Else}
      System::Call 'kernel32::CloseHandle(p r1)'
    ${EndIf}
  ${EndIf}
FunctionEnd

Function ${un}ReleaseLauncher
  ${If} $LauncherClaim != ""
  ${AndIf} $LauncherClaim != 0
    System::Call 'kernel32::CloseHandle(p $LauncherClaim)'
    StrCpy $LauncherClaim 0
  ${EndIf}
FunctionEnd

; Returns once no launcher runs. A silent run waits for it to end, then gives up with status 2;
; a player is asked to close it and may cancel (status 1). Either way nothing has changed yet.
Function ${un}WaitForLauncher
  StrCpy $R1 0
  IntOp $R2 $WaitSeconds * 2
  ${Do}
    Call ${un}LauncherRunning
    ${If} $R0 == 0
      Return
    ${EndIf}
    ${If} ${Silent}
      ${If} $R1 >= $R2
        SetErrorLevel 2
        Quit
      ${EndIf}
      Sleep 500
      IntOp $R1 $R1 + 1
    ${Else}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${APP_NAME} is running.$\r$\n$\r$\nClose the launcher, then choose Retry." /SD IDCANCEL IDRETRY retry
      SetErrorLevel 1
      Quit
      retry:
    ${EndIf}
  ${Loop}
FunctionEnd
!macroend
!insertmacro LAUNCHER_CHECKS ""
!insertmacro LAUNCHER_CHECKS "un."

Function .onInit
  SetShellVarContext current
  Call ReadWaitOption
  StrCpy $UpdateMode 0
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/UPDATE" $1
  ${IfNot} ${Errors}
    StrCpy $UpdateMode 1
  ${EndIf}
  ; Told before the pages rather than after them; the install checks again, for the folder chosen.
  Call WaitForLauncher
  Call ReleaseLauncher
  Call CheckWebView2
FunctionEnd

Section "Install"
  SetShellVarContext current
  Call WaitForLauncher
  SetOutPath "$INSTDIR"
  ; Over an older version: the program files are replaced, "Game Files" is left as it is. The
  ; program is written beside the old one and then put in its place with one rename, so an
  ; install cut off at any moment leaves a whole program that starts, the old or the new.
  File "/oname=${APP_EXE}.new" "${PROGRAM_DIR}\${APP_EXE}"
  ; MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH
  System::Call 'kernel32::MoveFileExW(w "$INSTDIR\${APP_EXE}.new", w "$INSTDIR\${APP_EXE}", i 9) i .r0'
  ${If} $0 == 0
    Delete "$INSTDIR\${APP_EXE}.new"
    MessageBox MB_OK|MB_ICONSTOP "$INSTDIR\${APP_EXE} could not be replaced. The launcher was not updated." /SD IDOK
    Call ReleaseLauncher
    SetErrorLevel 2
    Quit
  ${EndIf}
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
  ; The player may start the launcher from the last page; an update starts it here.
  Call ReleaseLauncher
  ${If} $UpdateMode == 1
    Exec '"$INSTDIR\${APP_EXE}"'
  ${EndIf}
SectionEnd

Function un.onInit
  SetShellVarContext current
  Call un.ReadWaitOption
  Call un.WaitForLauncher
  Call un.ReleaseLauncher
FunctionEnd

; The leftovers of the launcher's work in its folder ($0): a kept download and its parts, and the
; folders a game update builds beside "Game Files". After a crash in the middle of an update's
; swap these may hold the only game, which comes back as "Game Files" the way the launcher would
; bring it back (the complete new one first) before the rest goes.
Function un.RemoveLauncherLeftovers
  Delete "$0\gtasa.zip"
  Delete "$0\gtasa.zip.parts"
  ; The lock the launcher holds on the game folder while it installs (no launcher runs now).
  Delete "$0\${GAME_FOLDER}.slv-lock"
  ${If} ${FileExists} "$0\${GAME_FOLDER}.slv-old\*.*"
  ${AndIfNot} ${FileExists} "$0\${GAME_FOLDER}\*.*"
    ClearErrors
    ${If} ${FileExists} "$0\${GAME_FOLDER}.slv-new\*.*"
      Rename "$0\${GAME_FOLDER}.slv-new" "$0\${GAME_FOLDER}"
    ${Else}
      SetErrors
    ${EndIf}
    ${If} ${Errors}
      Rename "$0\${GAME_FOLDER}.slv-old" "$0\${GAME_FOLDER}"
    ${EndIf}
  ${EndIf}
  RMDir /r "$0\${GAME_FOLDER}.slv-new"
  RMDir /r "$0\${GAME_FOLDER}.slv-old"

  ; The game is large and the player's: it goes only when the player says so, never silently.
  ; The records of the installed game in the data folder go with it.
  ${If} ${FileExists} "$0\${GAME_FOLDER}\*.*"
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "Remove the downloaded game too?$\r$\n$\r$\n$0\${GAME_FOLDER}" /SD IDNO IDNO keep_game
    RMDir /r "$0\${GAME_FOLDER}"
    Delete "${DATA_FOLDER}\gta_installed_version.cfg"
    Delete "${DATA_FOLDER}\gta_installed_package.json"
    Delete "${DATA_FOLDER}\gta_release.json"
    Delete "${DATA_FOLDER}\gta_release.json.minisig"
    keep_game:
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetShellVarContext current
  ; Checked again before anything goes: the launcher may have started since the first page.
  Call un.WaitForLauncher
  ; The program first: should something else still hold it, the uninstall stops with everything
  ; in place, the Apps-list entry included, and can be run again.
  ClearErrors
  Delete "$INSTDIR\${APP_EXE}"
  ${If} ${Errors}
    MessageBox MB_OK|MB_ICONSTOP "$INSTDIR\${APP_EXE} cannot be removed while it is in use. Nothing was uninstalled." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  Delete "$INSTDIR\${APP_EXE}.new"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\LICENSE-WebView2Loader.txt"
  Delete "$INSTDIR\NOTICES.txt"
  Delete "$SMPROGRAMS\${APP_NAME}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The web view's profile is the program's own cache; the saved name beside it stays.
  RMDir /r "${DATA_FOLDER}\WebView2"

  StrCpy $0 "$INSTDIR"
  Call un.RemoveLauncherLeftovers
  ; Where the launcher works when its own folder is not the player's to write.
  StrCpy $0 "${DATA_FOLDER}\launcher"
  Call un.RemoveLauncherLeftovers
  RMDir "$0"
  ; What crashed atomic writes of the data folder's files left behind.
  Delete "${DATA_FOLDER}\*.tmp-*"
  ; The download's record describes the download just removed.
  Delete "${DATA_FOLDER}\gta_download.json"
  RMDir "${DATA_FOLDER}"

  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
