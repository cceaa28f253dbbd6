; Installer of one program, made by scripts/windows-release with:
;   makensis -DPROGRAM=<name> -DVERSION=<x.y.z> -DSTAGE=<folder> -DFILES=<nsh>
;            -DUNFILES=<nsh> -DOUTFILE=<setup.exe> installer.nsi
; FILES installs every file of the staged folder by name; UNFILES removes
; exactly those files and then the folders, deepest first, when empty: the
; uninstaller removes what was installed and nothing else.
; A 64-bit installer, like the program. Per user (no administrator rights) by default; "/AllUsers" or the page's
; choice installs for everybody. Silent with /S.
Target amd64-unicode
SetCompressor /SOLID lzma

!define MULTIUSER_EXECUTIONLEVEL Highest
!define MULTIUSER_MUI
!define MULTIUSER_INSTALLMODE_COMMANDLINE
!define MULTIUSER_INSTALLMODE_DEFAULT_CURRENTUSER
!define MULTIUSER_INSTALLMODE_INSTDIR "${PROGRAM}"
!define MULTIUSER_USE_PROGRAMFILES64
!include MultiUser.nsh
!include MUI2.nsh

!define UNINSTALLKEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PROGRAM}"

Name "${PROGRAM}"
OutFile "${OUTFILE}"
BrandingText "${PROGRAM} ${VERSION}"
!define MUI_ICON "${STAGE}/../${PROGRAM}.ico"
!define MUI_UNICON "${STAGE}/../${PROGRAM}.ico"

!insertmacro MULTIUSER_PAGE_INSTALLMODE
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "French"

Function .onInit
  !insertmacro MULTIUSER_INIT
FunctionEnd

Function un.onInit
  !insertmacro MULTIUSER_UNINIT
FunctionEnd

Section "${PROGRAM}"
  !include "${FILES}"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${PROGRAM}.lnk" "$INSTDIR\${PROGRAM}.exe" "" "$INSTDIR\${PROGRAM}.exe" 0
  WriteRegStr SHCTX "${UNINSTALLKEY}" "DisplayName" "${PROGRAM}"
  WriteRegStr SHCTX "${UNINSTALLKEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINSTALLKEY}" "DisplayIcon" "$INSTDIR\${PROGRAM}.exe"
  WriteRegStr SHCTX "${UNINSTALLKEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALLKEY}" "UninstallString" '"$INSTDIR\uninstall.exe" /$MultiUser.InstallMode'
  WriteRegStr SHCTX "${UNINSTALLKEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /$MultiUser.InstallMode /S'
  WriteRegDWORD SHCTX "${UNINSTALLKEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALLKEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  Delete "$SMPROGRAMS\${PROGRAM}.lnk"
  !include "${UNFILES}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey SHCTX "${UNINSTALLKEY}"
SectionEnd
