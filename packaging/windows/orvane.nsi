; The Windows installer: the installation folder of a Windows build, put in
; the operator's own program folder. No administrator rights: the program
; keeps its data beside its executable and its updater replaces files there,
; so the installation must belong to the operator. scripts/make-windows-installer.sh
; fills in the defines and the file lists.
;   SOURCE        the installation folder (as `cmake --install` lays it out)
;   OUT_FILE      the installer to write
;   APP_NAME      the program's name, also its executable's
;   VERSION       version text, VERSION_CODE its whole number
;   FILES_NSH     File lines; UNFILES_NSH the matching Delete lines

Unicode true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "WordFunc.nsh"

!define EXE "${APP_NAME}.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Orvane"

Name "${APP_NAME} ${VERSION}"
OutFile "${OUT_FILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP_NAME}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show

!define MUI_ICON "${SOURCE}/assets/app_icon.ico"
!define MUI_UNICON "${SOURCE}/assets/app_icon.ico"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

VIProductVersion "1.0.0.0"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "ProductName" "${APP_NAME}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "FileDescription" "${APP_NAME} 安装程序"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "LegalCopyright" "Orvane"

; The version code of the installation in $INSTDIR (0 when there is none),
; from the one-line release record the build writes beside the executable.
Function InstalledVersionCode
  StrCpy $R0 0
  ClearErrors
  FileOpen $R1 "$INSTDIR\release.json" r
  ${IfNot} ${Errors}
    FileRead $R1 $R2
    FileClose $R1
    ${WordFind} $R2 '"versionCode":' "+2" $R3
    ${IfNot} ${Errors}
      ${WordFind} $R3 " " "+1" $R3
      IntOp $R0 $R3 + 0
    ${EndIf}
  ${EndIf}
  Push $R0
FunctionEnd

Section "program"
  ; An installation that an update brought as far as this installer or
  ; further stays as it is; so does one that is running or being updated,
  ; since files changed under the program or the updater would mix versions.
  Call InstalledVersionCode
  Pop $0
  ${If} $0 >= ${VERSION_CODE}
    DetailPrint "已安装的版本（$0）不低于本安装包（${VERSION_CODE}），无需安装。"
    MessageBox MB_OK|MB_ICONINFORMATION "已安装相同或更新的版本，无需安装。" /SD IDOK
    Abort
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\assets\.update_work\*.*"
    MessageBox MB_OK|MB_ICONSTOP "软件正在更新，请等更新完成后再安装。" /SD IDOK
    Abort
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\${EXE}"
    ClearErrors
    FileOpen $1 "$INSTDIR\${EXE}" a
    ${If} ${Errors}
      MessageBox MB_OK|MB_ICONSTOP "请先关闭正在运行的 ${APP_NAME}，再安装。" /SD IDOK
      Abort
    ${EndIf}
    FileClose $1
  ${EndIf}

  SetShellVarContext current
  !include "${FILES_NSH}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "$SMPROGRAMS\${APP_NAME}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\assets\app_icon.ico"
  CreateShortCut "$DESKTOP\${APP_NAME}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\assets\app_icon.ico"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\assets\app_icon.ico"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; The program's files go; the operator's data (configuration, run log,
; records, account profiles, task sheets) stays where it is.
Section "Uninstall"
  SetShellVarContext current
  !include "${UNFILES_NSH}"
  Delete "$INSTDIR\assets\updater.exe"
  Delete "$INSTDIR\assets\combo_arrow.svg"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR\assets"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${APP_NAME}.lnk"
  Delete "$DESKTOP\${APP_NAME}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
