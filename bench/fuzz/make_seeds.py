#!/usr/bin/env python3
# Small hand-made workbooks as extra fuzz seeds: each kind of cell, shared and
# rich strings, a shared formula, merges, hyperlinks, a drawing with a picture,
# a hidden sheet, a chart sheet, Strict namespaces.  make_seeds.py <folder>
import os, sys, zipfile
os.chdir(sys.argv[1] if len(sys.argv) > 1 else '.')
ns='xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'
REL='http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
def rels(items): return '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'+''.join('<Relationship Id="%s" Type="%s%s" Target="%s"%s/>'%(i,REL,t,tg,' TargetMode="External"' if ext else '') for i,t,tg,ext in items)+'</Relationships>'
def book(name, sheets, extra=(), sst=None, wbextra='', strict=False):
    z=zipfile.ZipFile(name,'w',zipfile.ZIP_DEFLATED)
    z.writestr('[Content_Types].xml','<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/></Types>')
    z.writestr('_rels/.rels',rels([('rId1','officeDocument','xl/workbook.xml',0)]))
    wns = ns.replace('http://schemas.openxmlformats.org/spreadsheetml/2006/main','http://purl.oclc.org/ooxml/spreadsheetml/main') if strict else ns
    z.writestr('xl/workbook.xml','<workbook %s>%s<sheets>%s</sheets></workbook>'%(wns,wbextra,''.join('<sheet name="S%d" sheetId="%d" r:id="rId%d"%s/>'%(i+1,i+1,i+1,s.get('state','')) for i,s in enumerate(sheets))))
    wr=[('rId%d'%(i+1),s.get('kind','worksheet'),'worksheets/sheet%d.xml'%(i+1),0) for i,s in enumerate(sheets)]
    if sst is not None: wr.append(('rIdS','sharedStrings','sharedStrings.xml',0))
    wr.append(('rIdC','calcChain','calcChain.xml',0))
    z.writestr('xl/_rels/workbook.xml.rels',rels(wr))
    if sst is not None: z.writestr('xl/sharedStrings.xml','<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">%s</sst>'%sst)
    z.writestr('xl/calcChain.xml','<calcChain xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><c r="A2" i="1"/></calcChain>')
    for i,s in enumerate(sheets):
        z.writestr('xl/worksheets/sheet%d.xml'%(i+1),'<worksheet %s>%s</worksheet>'%(wns,s['body']))
        if 'rels' in s: z.writestr('xl/worksheets/_rels/sheet%d.xml.rels'%(i+1),rels(s['rels']))
    for n,d in extra: z.writestr(n,d)
    z.close()
drawing='<xdr:wsDr xmlns:xdr="http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><xdr:oneCellAnchor><xdr:from><xdr:col>0</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>0</xdr:row><xdr:rowOff>0</xdr:rowOff></xdr:from><xdr:ext cx="9525" cy="9525"/><xdr:pic><xdr:nvPicPr><xdr:cNvPr id="2" name="P"/><xdr:cNvPicPr/></xdr:nvPicPr><xdr:blipFill><a:blip r:embed="rId1"/></xdr:blipFill><xdr:spPr/></xdr:pic><xdr:clientData/></xdr:oneCellAnchor></xdr:wsDr>'
body1='<sheetPr/><dimension ref="A1:D5"/><sheetViews><sheetView workbookViewId="0" topLeftCell="B2"><pane ySplit="1"/><selection activeCell="B3" sqref="B3"/></sheetView></sheetViews><cols><col min="1" max="5" width="9"/></cols><sheetData><row r="1" spans="1:4"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c><c r="C1" t="inlineStr"><is><r><t>rich</t></r><r><t xml:space="preserve"> x_x000D_</t></r></is></c><c r="D1" t="b"><v>1</v></c></row><row r="2"><c r="A2"><f t="shared" si="0" ref="A2:A4">B2+1</f><v>2</v></c><c r="B2" t="e"><v>#N/A</v></c><c r="C2" t="str"><f>"a"&amp;"b"</f><v>ab</v></c></row><row r="3"><c r="A3"><f t="shared" si="0"/><v>3</v></c></row><row><c><v>1.5e3</v></c><c t="d"><v>2020-01-01</v></c></row></sheetData><mergeCells count="1"><mergeCell ref="C3:D5"/></mergeCells><hyperlinks><hyperlink ref="A1" r:id="rId1"/><hyperlink ref="B1:B4" r:id="rId2"/><hyperlink ref="C1" location="S2!A1"/></hyperlinks><pageMargins left="0.7" right="0.7" top="0.75" bottom="0.75" header="0.3" footer="0.3"/><drawing r:id="rId3"/>'
book('full.xlsx',[{'body':body1,'rels':[('rId1','hyperlink','https://a.test/1.png',1),('rId2','hyperlink','https://a.test/%41.png',1),('rId3','drawing','../drawings/drawing1.xml',0)]},{'body':'<sheetData/>','state':' state="hidden"'},{'kind':'chartsheet','body':'<sheetViews><sheetView workbookViewId="0"/></sheetViews>'}],
     extra=[('xl/drawings/drawing1.xml',drawing),('xl/drawings/_rels/drawing1.xml.rels',rels([('rId1','image','../media/image1.png',0)])),('xl/media/image1.png','\x89PNG')],
     sst='<si><t>https://a.test/s.png</t></si><si><r><rPr/><t>r</t></r><rPh><t>ph</t></rPh></si>', wbextra='<bookViews><workbookView activeTab="2" firstSheet="1"/></bookViews>')
book('prefixed.xlsx',[{'body':'<x:sheetData xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><x:row r="1"><x:c r="A1" t="inlineStr"><x:is><x:t>p</x:t></x:is></x:c></x:row></x:sheetData>'}])
book('strict.xlsx',[{'body':'<sheetData><row r="1"><c r="A1"><v>1</v></c></row></sheetData>'}],strict=True)
book('tiny.xlsx',[{'body':'<sheetData><row r="1"><c r="A1" t="inlineStr"><is><t><![CDATA[https://a.test/&.png]]></t></is></c></row></sheetData>'}])
