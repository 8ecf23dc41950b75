#pragma once
// The namespace URIs the parts we write and read are in, each written once.
// The DrawingML ones, transitional and Strict, are drawingml.h's table.
namespace norvelle::xlsx::ns {

inline constexpr const char* kSpreadsheetMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr const char* kRelationships = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr const char* kStrictRelationships = "http://purl.oclc.org/ooxml/officeDocument/relationships";
// Excel 365's rich values: the value and structure tables, and their relations to media.
inline constexpr const char* kRichData = "http://schemas.microsoft.com/office/spreadsheetml/2017/richdata";
inline constexpr const char* kRichValueRel = "http://schemas.microsoft.com/office/spreadsheetml/2022/richvaluerel";
// WPS Spreadsheets' cell pictures.
inline constexpr const char* kWpsCellImages = "http://www.wps.cn/officeDocument/2017/etCustomData";

}  // namespace norvelle::xlsx::ns
