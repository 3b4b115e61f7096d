; The Windows installer of Quorvel Client, built with makensis (packaging/CMakeLists.txt passes
; VERSION, BIN_DIR, RES_DIR and OUT_FILE).
;
; The program writes its options file, its log and the route snapshot beside itself, so it is
; installed for the current user into the user's own programs folder, without administrator
; rights. The uninstaller removes everything it installed and keeps the options file. Both first
; end a running client (it normally runs, started at log-on) through its tray window, as its menu's
; exit item does, so that its files can be replaced or removed; an upgrade keeps the options file.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include "MUI2.nsh"

!define PRODUCT "Quorvel Client"
!define EXE "QuorvelClient.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\QuorvelClient"
!define LAYERS_KEY "Software\Microsoft\Windows NT\CurrentVersion\AppCompatFlags\Layers"
; The client's hidden tray window and its menu's exit command (WM_COMMAND comes from MUI2.nsh's WinMessages.nsh).
!define CLIENT_WINDOW_CLASS "QuorvelClientWindow"
!define IDM_EXITPROGRAM 207
; The local certificate authority of HTTPS saving, in the program's folder while the mode is on
; (foundation/authority_files.h): its certificate, its sealed key, and the certificate's SHA-1
; thumbprint, by which certutil finds it in the user's Root store.
!define CA_FILES "QuorvelClientCA"
!define CA_THUMBPRINT "QuorvelClientCA.thumbprint"

Name "${PRODUCT}"
OutFile "${OUT_FILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1049 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1049 "CompanyName" "Quorvel"
VIAddVersionKey /LANG=1049 "LegalCopyright" "© Quorvel"
VIAddVersionKey /LANG=1049 "FileDescription" "Установка ${PRODUCT}"
VIAddVersionKey /LANG=1049 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1049 "ProductVersion" "${VERSION}"

!define MUI_ICON "${RES_DIR}/icons/online.ico"
!define MUI_UNICON "${RES_DIR}/icons/offline.ico"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Russian"

; Ends a running client: the exit command to its tray window, then a wait until the window is
; gone and the programs' files can be written (a running program's file cannot be), 20 s at most
; each. The client saves its options and ends with its logger, as on its menu's exit item.
!macro END_RUNNING_CLIENT PREFIX
Function ${PREFIX}EndRunningClient
  FindWindow $R0 "${CLIENT_WINDOW_CLASS}"
  StrCmp $R0 0 files
  DetailPrint "Закрытие запущенного ${PRODUCT}"
  System::Call 'user32::PostMessageW(p $R0, i ${WM_COMMAND}, p ${IDM_EXITPROGRAM}, p 0)'
  StrCpy $R1 0
  window:
    Sleep 250
    FindWindow $R0 "${CLIENT_WINDOW_CLASS}"
    StrCmp $R0 0 files
    IntOp $R1 $R1 + 1
    IntCmp $R1 80 files window files
  files:
  StrCpy $R1 0
  free:
    ClearErrors
    IfFileExists "$INSTDIR\${EXE}" 0 +3
    FileOpen $R2 "$INSTDIR\${EXE}" a
    IfErrors busy
    FileClose $R2
    ClearErrors
    IfFileExists "$INSTDIR\qvlogger.exe" 0 +3
    FileOpen $R2 "$INSTDIR\qvlogger.exe" a
    IfErrors busy
    FileClose $R2
    Return
  busy:
    Sleep 250
    IntOp $R1 $R1 + 1
    IntCmp $R1 80 0 free 0
FunctionEnd
!macroend
!insertmacro END_RUNNING_CLIENT ""
!insertmacro END_RUNNING_CLIENT "un."

Section "${PRODUCT}"
  SetShellVarContext current
  Call EndRunningClient
  SetOutPath "$INSTDIR"
  File "${BIN_DIR}/${EXE}"
  File "${BIN_DIR}/qvlogger.exe"
  SetOutPath "$INSTDIR\share"
  File /r "${BIN_DIR}/share/*"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  ; The shortcuts start the program in its folder (the output path): it finds its logger there.
  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\${EXE}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\Удалить ${PRODUCT}.lnk" "$INSTDIR\Uninstall.exe"
  ; Started at every log-on of this user: a shortcut in the Startup folder rather than a Run
  ; value, which could not give the program its folder as working folder.
  CreateShortcut "$SMSTARTUP\${PRODUCT}.lnk" "$INSTDIR\${EXE}"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Quorvel"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Call un.EndRunningClient
  ; The authority out of the user's Root store (Windows asks the user to confirm), only when HTTPS
  ; saving made one: the thumbprint file is there from its making to its removal. Then its files.
  IfFileExists "$INSTDIR\${CA_THUMBPRINT}" 0 ca_files
  ClearErrors
  FileOpen $R0 "$INSTDIR\${CA_THUMBPRINT}" r
  IfErrors ca_files
  FileRead $R0 $R1 40
  FileClose $R0
  StrLen $R2 $R1
  StrCmp $R2 40 0 ca_files
  DetailPrint "Удаление сертификата ${PRODUCT} из хранилища доверенных корневых центров"
  nsExec::Exec '"$SYSDIR\certutil.exe" -user -delstore Root $R1'
  Pop $R2
  ca_files:
  Delete "$INSTDIR\${CA_FILES}.*"
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\qvlogger.exe"
  RMDir /r "$INSTDIR\share"
  ; What the program made beside itself, except the options file.
  Delete "$INSTDIR\qvlogger.log"
  Delete "$INSTDIR\qvlogger.log.*"
  Delete "$INSTDIR\route.dat"
  Delete "$INSTDIR\QuorvelClient.ini.*.tmp"
  Delete "$INSTDIR\Uninstall.exe"
  ; Removed only when empty: the options file keeps the folder.
  RMDir "$INSTDIR"

  Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\Удалить ${PRODUCT}.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"
  Delete "$SMSTARTUP\${PRODUCT}.lnk"
  ; The compatibility value that the program sets for itself, named after its path.
  DeleteRegValue HKCU "${LAYERS_KEY}" "$INSTDIR\${EXE}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
