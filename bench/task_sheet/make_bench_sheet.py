#!/usr/bin/python3
"""Writes a task sheet of ROWS rows (default 10,000) and eight columns of
Chinese text with openpyxl: make_bench_sheet.py OUT.xlsx [ROWS]"""
import sys

import openpyxl
from openpyxl.styles import Font

HEADERS = ["TikTok昵称(必填)", "视频路径(必填)", "视频描述(非必填)", "视频标签(非必填)",
           "添加位置(非必填)", "音乐", "发布时间", "发布类型"]


def main(out, rows=10000):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "TikTok发布任务"
    ws.append(HEADERS)
    for cell in ws[1]:
        cell.font = Font(bold=True)
    for i in range(rows):
        ws.append([
            f"矩阵账号{i % 37:02d}",
            f"D:\\素材库\\第{i // 500}批\\春季新品展示视频{i:05d}.mp4",
            f"今天给大家分享第{i}条好物推荐，喜欢的朋友记得点赞关注，评论区告诉我你的想法！",
            f"#好物推荐 #春季新品 #生活分享 #第{i % 12}期",
            ["东京", "大阪", "上海市", "深圳市"][i % 4],
            ["random", "", "轻快的背景音乐"][i % 3],
            f"2026-03-{1 + i % 28:02d} {8 + i % 14:02d}:{i % 60:02d}",
            "本地发布",
        ])
    ws.freeze_panes = "A2"
    ws.auto_filter.ref = f"A1:H{rows + 1}"
    wb.save(out)


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 10000)
