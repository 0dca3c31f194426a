"""Stock look-ups for the warehouse service."""
import sqlite3


def open_db(path):
    return sqlite3.connect(path)


def find_item(db, sku):
    cur = db.cursor()
    cur.execute("SELECT sku, name, qty FROM items WHERE sku = ?", (sku,))
    return cur.fetchone()
