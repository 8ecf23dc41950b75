/* Which font wine gives for a face name, whether it has Chinese glyphs, and
 * whether enumerating the name lists a font: Qt's font database knows a family
 * only through EnumFontFamiliesEx, while CreateFont falls back silently, so a
 * name can draw Chinese here yet leave Qt with a family without fonts.
 * One line per argument on stdout, UTF-8:
 * FACE<TAB>RESOLVED<TAB>cjk|nocjk<TAB>enum|noenum. */
#include <windows.h>
#include <stdio.h>
#include <string.h>

static void put_utf8(const wchar_t *text)
{
    char buffer[512];
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, sizeof buffer, NULL, NULL);
    if (n > 0) fwrite(buffer, 1, (size_t)n - 1, stdout);
}

static int CALLBACK count_font(const LOGFONTW *font, const TEXTMETRICW *metric, DWORD type, LPARAM count)
{
    (void)font; (void)metric; (void)type;
    ++*(int *)count;
    return 1;
}

int wmain(int argc, wchar_t **argv)
{
    HDC dc = CreateCompatibleDC(NULL);
    /* 中文图片: the glyphs the window's texts need most. */
    const wchar_t sample[] = L"\u4e2d\u6587\u56fe\u7247";
    for (int i = 1; i < argc; ++i) {
        LOGFONTW lf;
        memset(&lf, 0, sizeof lf);
        lf.lfHeight = -16;
        lf.lfCharSet = DEFAULT_CHARSET;
        wcsncpy(lf.lfFaceName, argv[i], LF_FACESIZE - 1);
        HFONT font = CreateFontIndirectW(&lf);
        HGDIOBJ old = SelectObject(dc, font);
        wchar_t face[LF_FACESIZE] = L"";
        GetTextFaceW(dc, LF_FACESIZE, face);
        WORD glyphs[4];
        int cjk = GetGlyphIndicesW(dc, sample, 4, glyphs, GGI_MARK_NONEXISTING_GLYPHS) == 4;
        for (int k = 0; k < 4 && cjk; ++k) cjk = glyphs[k] != 0xffff && glyphs[k] != 0;
        put_utf8(argv[i]);
        fputc('\t', stdout);
        put_utf8(face);
        int listed = 0;
        EnumFontFamiliesExW(dc, &lf, count_font, (LPARAM)&listed, 0);
        fputs(cjk ? "\tcjk" : "\tnocjk", stdout);
        fputs(listed ? "\tenum\n" : "\tnoenum\n", stdout);
        SelectObject(dc, old);
        DeleteObject(font);
    }
    DeleteDC(dc);
    return 0;
}
