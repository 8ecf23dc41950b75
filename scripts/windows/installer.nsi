; The Windows installer of Norvelle, for makensis 3 on the build machine:
;   makensis -V2 -DVERSION=3.1 -DSOURCE_DIR=<release folder> -DOUTFILE=<setup exe>
;            -DICON=<favicon.ico> scripts/windows/installer.nsi
; Installs for the current user only (no administrator rights), into
; %LOCALAPPDATA%\Programs\Norvelle. The file keeps a UTF-8 byte-order mark:
; without it makensis reads the Chinese texts in the build machine's code page.

Unicode true
; A 64-bit installer for 64-bit programs; it also runs under a wine without 32-bit support.
Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma

!ifndef VERSION | SOURCE_DIR | OUTFILE | ICON
  !error "VERSION, SOURCE_DIR, OUTFILE and ICON must be defined (-D)"
!endif
; Windows wants four numbers in a version resource.
!ifndef VERSION_QUAD
  !define VERSION_QUAD "${VERSION}.0.0"
!endif

!define PRODUCT "Norvelle"
!define SHORTCUT_NAME "Norvelle 图片嵌入工具"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Norvelle"
!define MAIN_EXE "norvelle.exe"

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

; The uninstaller deletes exactly what was installed (never a recursive
; delete of a folder the user may have chosen, such as the desktop): the
; packaging step lists the release folder's files, children before folders.
!ifndef UNINSTALL_LIST
  !error "UNINSTALL_LIST (the uninstaller's Delete/RMDir lines) is not defined"
!endif

Name "${SHORTCUT_NAME}"
Caption "${SHORTCUT_NAME} ${VERSION} 安装程序"
BrandingText "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\Norvelle"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION_QUAD}"
VIFileVersion "${VERSION_QUAD}"
VIAddVersionKey /LANG=2052 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=2052 "FileDescription" "${SHORTCUT_NAME} 安装程序"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "CompanyName" "Norvelle"
VIAddVersionKey /LANG=2052 "LegalCopyright" "Copyright © Norvelle"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\${MAIN_EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "运行 ${SHORTCUT_NAME}"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "SimpChinese"

Function .onInit
  SetShellVarContext current
FunctionEnd

Section "${SHORTCUT_NAME}（必需）" SecMain
  SectionIn RO
  SetOutPath "$INSTDIR"
  File /r "${SOURCE_DIR}/*"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  ; The user's own Programs folder: no rights needed.
  CreateShortcut "$SMPROGRAMS\${SHORTCUT_NAME}.lnk" "$INSTDIR\${MAIN_EXE}" "" "$INSTDIR\${MAIN_EXE}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${SHORTCUT_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Norvelle"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$\"$INSTDIR\${MAIN_EXE}$\",0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" "$\"$INSTDIR\Uninstall.exe$\""
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" "$\"$INSTDIR\Uninstall.exe$\" /S"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; Checked by default, so a silent install also gets it.
Section "桌面快捷方式" SecDesktop
  CreateShortcut "$DESKTOP\${SHORTCUT_NAME}.lnk" "$INSTDIR\${MAIN_EXE}" "" "$INSTDIR\${MAIN_EXE}" 0
SectionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

Section "Uninstall"
  Delete "$SMPROGRAMS\${SHORTCUT_NAME}.lnk"
  Delete "$DESKTOP\${SHORTCUT_NAME}.lnk"

  !include "${UNINSTALL_LIST}"
  ; Written by the program beside itself when its folder takes new files.
  Delete "$INSTDIR\disclaimer_config.json"
  Delete "$INSTDIR\Uninstall.exe"
  ; Only an empty folder goes: anything the user put there stays.
  RMDir "$INSTDIR"

  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

!delfile "${UNINSTALL_LIST}"
