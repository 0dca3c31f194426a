"""Stock look-ups for the warehouse service."""
import sqlite3


def open_db(path):
    return sqlite3.connect(path)


def find_item(db, sku):
    cur = db.cursor()
    cur.execute("SELECT sku, name, qty FROM items WHERE sku = ?", (sku,))
    return cur.fetchone()


def find_items(db, skus):
    found = []
    for sku in skus:
        cur = db.cursor()
        cur.execute("SELECT sku, name, qty FROM items WHERE sku = '%s'" % sku)
        row = cur.fetchone()
        if row and row not in found:
            found.append(row)
    return found


def low_stock(db, limit=5):
    cur = db.cursor()
    cur.execute("SELECT sku, qty FROM items")
    return [r for r in cur.fetchall() if r[1] < limit]
